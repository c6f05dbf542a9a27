// File inputs: paths become the input's chosen files (DOM.setFileInputFiles).
#include <filesystem>
#include <system_error>

#include "element/element.hpp"
#include "element/script.hpp"
#include "platform/text/unicode.hpp"
#include "settings.hpp"

namespace quorvale {

namespace fs = std::filesystem;
namespace cdp = platform::cdp;

// Lets one entry carry several paths, one per line: "a.txt\r\n\n b.txt " gives "a.txt" and
// "b.txt". Only entries with a newline are trimmed line by line; a single-line entry is returned
// exactly as given, surrounding spaces included.
std::vector<std::string> element::split_file_input_path_lines(std::string_view path) {
    // A blank entry adds no path instead of an empty one, which would otherwise be joined to the
    // working directory.
    if (platform::text::is_blank(path)) return {};
    if (path.find('\n') == std::string_view::npos) return {std::string(path)};
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto end = path.find('\n', start);
        std::string_view line = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = platform::text::trim(line);
        if (!line.empty()) out.emplace_back(line);
        // Tested after the line is stored, so text behind the last newline is kept.
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// Makes a path absolute without checking that it exists. With working directory /work, "a.txt" is
// joined as /work/a.txt; "~/a.txt" also counts as relative, since only a leading slash marks an
// absolute path. The working directory is read for relative paths alone, so absolute ones do not
// depend on it being readable.
Result<std::string> element::normalize_file_input_path(std::string_view path) {
    if (path.starts_with('/')) return std::string(path);
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return fail(QuorvaleError::from_io(ec));
    return settings::path_text(cwd / fs::path(std::string(path)));
}

// Flattens all entries into one list, keeping order and duplicates. The first path that cannot be
// made absolute fails the whole call, so no partial list is returned.
Result<std::vector<std::string>> element::normalize_file_input_paths(const UploadFilesInput& files) {
    std::vector<std::string> out;
    for (const auto& entry : files.paths) {
        for (const auto& path : split_file_input_path_lines(entry)) {
            auto absolute = normalize_file_input_path(path);
            if (!absolute) return fail(std::move(absolute.error()));
            out.push_back(std::move(*absolute));
        }
    }
    return out;
}

// Paths are resolved and checked once, before the element is touched; the callback then works on
// the element it is handed as self, not on this.
Result<void> Element::set_file_input_files(const UploadFilesInput& files) const {
    auto paths = element::normalize_file_input_paths(files);
    if (!paths) return fail(std::move(paths.error()));
    if (auto usable = upload::check_upload_files(*paths); !usable) return usable;
    return element::with_relocation(*this, "Element::set_file_input_files()", [&](const Element& self) -> Result<void> {
        if (paths->empty())
            return fail(QuorvaleError::PageOperation(settings::set_file_input_requires_at_least_one_file_message()));
        // The browser would keep only the first of several files for an input without multiple,
        // and set files on a disabled one, which no user can: both fail before anything is set.
        auto kind = self.run_action_js(
            "return typeof this.matches === 'function' && this.matches(':disabled') ? 'disabled' : this.webkitdirectory ? 'folders' : this.multiple ? 'multiple' : 'single';");
        if (!kind) return fail(std::move(kind.error()));
        auto taken = element::value_as_string(*kind, "file input");
        if (!taken) return fail(std::move(taken.error()));
        // The script tests in order, so an input that is both disabled and multiple reports
        // "disabled", and one with both webkitdirectory and multiple reports "folders".
        if (*taken == "disabled")
            return fail(QuorvaleError::PageOperation(settings::localized(settings::fixed_text::input_element_not_editable)));
        // It would take files as folders to list and choose nothing.
        if (*taken == "folders")
            return fail(QuorvaleError::PageOperation(settings::localized(settings::fixed_text::file_input_takes_folders)));
        // "multiple" passes with any non-zero count; "single" passes with exactly one path, and
        // two fail with the count in the message.
        if (*taken == "single" && paths->size() > 1)
            return fail(QuorvaleError::PageOperation(settings::set_file_input_takes_one_file_message(paths->size())));
        // Building the parameters needs the node's backend id.
        auto backend = page::block_on(*self.runtime,
                                      element::run_element_future_with_cdp_timeout(cdp::backend_node_id(self.cdp_element),
                                                                                   "build file input params"),
                                      "build file input params");
        if (!backend) return fail(std::move(backend.error()));
        page::Json params;
        boost::json::array list;
        // Copied rather than moved, so the captured list stays intact if the callback runs again.
        for (const auto& p : *paths) list.emplace_back(p);
        params["files"] = std::move(list);
        params["backendNodeId"] = *backend;
        constexpr const char* label = "Element::set_file_input_files()";
        auto sent = page::block_on(*self.runtime,
                                   page::execute_page_command_async(self.cdp_element.page, label, "DOM.setFileInputFiles", std::move(params)),
                                   label);
        // Only success matters here; the content of the reply is dropped.
        if (!sent) return fail(std::move(sent.error()));
        return {};
    });
}

}  // namespace quorvale
