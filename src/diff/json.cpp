/*
 * Fills a boost::json::object from each diff result and leaves key order and text form to
 * platform::json::write_sorted, so the order of the assignments here does not matter.
 */
#include <boost/json.hpp>

#include "diff/diff.hpp"
#include "platform/json/sorted.hpp"

namespace quorvale::diff {

std::string snapshot_diff_json(const SnapshotDiff& d) {
    boost::json::object o;
    o["additions"] = d.additions;
    o["changed"] = d.changed;
    o["diff"] = d.diff;
    // Derived from changed, so the two members cannot contradict each other.
    o["identical"] = !d.changed;
    o["removals"] = d.removals;
    o["unchanged"] = d.unchanged;
    return platform::json::write_sorted(o);
}

std::string screenshot_diff_json(const ScreenshotDiff& d) {
    boost::json::object o;
    o["different_pixels"] = d.different_pixels;
    // With equal sizes the key is left out rather than written as null.
    if (d.dimension_mismatch) {
        auto size = [](const ImageSize& s) {
            boost::json::object m;
            m["height"] = s.height;
            m["width"] = s.width;
            return m;
        };
        boost::json::object dm;
        dm["actual"] = size(d.dimension_mismatch->actual);
        dm["expected"] = size(d.dimension_mismatch->expected);
        o["dimension_mismatch"] = std::move(dm);
    }
    o["matched"] = d.matched;
    o["mismatch_percentage"] = d.mismatch_percentage;
    o["total_pixels"] = d.total_pixels;
    return platform::json::write_sorted(o);
}

}  // namespace quorvale::diff
