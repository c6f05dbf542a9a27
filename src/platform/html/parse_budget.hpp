#pragma once
// The HTML parser walks its stack of open elements for most tags, and re-opens every
// misnested formatting element at each new block: on hostile markup (100 000 nested divs,
// <p><b id=N>x</p> repeated) its time grows with the square of the input and its tree can
// hold billions of nodes. A quick pass over the text models those two costs well enough to
// refuse such a text before the parser starts.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvale::platform::html {

struct ParseBudget {
    // Steps over the open elements beyond the first `free_depth` of each walk.
    std::uint64_t deep_steps = 250'000'000;
    std::uint64_t free_depth = 256;
    // Formatting elements re-opened, beyond four for each start tag of the text.
    std::uint64_t reopened = 1u << 20;
};

// From this size on a parse on an interruptible thread stops once the thread is interrupted;
// below it a parse takes a few milliseconds.
inline constexpr std::size_t kInterruptibleParseFrom = 64 * 1024;

// Whether the parse of html stays within the budget. Once the thread is interrupted, the scan
// of a text of kInterruptibleParseFrom or more stops and answers true: the parse it guards
// stops at once too.
bool within_parse_budget(std::string_view html, const ParseBudget& budget = {});

// What a caller already knows of a text against the default budget, so that the check runs
// once however many passes over the text need it.
enum class BudgetCheck : std::uint8_t { unchecked, within, over };

}  // namespace quorvale::platform::html
