#pragma once
// Text decoding by the labels of the WHATWG Encoding Standard. Output is always UTF-8;
// malformed input becomes U+FFFD.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvale::platform::text {

// The encoding's canonical name for a label ("latin1" -> "windows-1252", " UTF8 " -> "UTF-8").
// Labels match after trimming ASCII white space, ignoring ASCII case. Nothing when unknown.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// A byte-order mark at the start of bytes: "UTF-8" (EF BB BF), "UTF-16BE" (FE FF) or
// "UTF-16LE" (FF FE), with the mark's length.
struct Bom {
    std::string_view encoding;
    std::size_t length;
};
std::optional<Bom> sniff_bom(std::string_view bytes);

// Decodes with the encoding a label names, without looking for a byte-order mark (a UTF-8
// or UTF-16 mark stays in the text as U+FEFF). Nothing when the label is unknown.
std::optional<std::string> decode(std::string_view bytes, std::string_view label);

// The Encoding Standard's decode: a byte-order mark wins over the label and is removed;
// otherwise the label's encoding. Nothing when there is no mark and the label is unknown.
struct Decoded {
    std::string text;
    std::string_view encoding;  // canonical name of the encoding used
};
std::optional<Decoded> decode_with_bom_sniffing(std::string_view bytes, std::string_view label);

// UTF-8 with every invalid sequence replaced by U+FFFD (one per maximal subpart).
std::string decode_utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The charset parameter of a Content-Type value, lower-cased, quotes stripped:
// 'text/html; Charset="UTF-8"' -> "utf-8". Parameters are scanned in order; one with an
// empty value is passed over. Nothing when there is none.
std::optional<std::string> charset_from_content_type(std::string_view content_type);

// The HTML standard's prescan of a document's first 1024 bytes for the encoding a <meta>
// declares (charset=, or http-equiv content-type with a charset in its content): the canonical
// name, UTF-16 read as UTF-8 and x-user-defined as windows-1252 as the prescan says. Nothing
// when no meta names an encoding the label table knows.
std::optional<std::string_view> prescan_meta_encoding(std::string_view bytes);

}  // namespace quorvale::platform::text
