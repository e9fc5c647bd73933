// The word a person most likely meant when they typed one the tool does not
// know: an option or command name, within a few slips of the keyboard.
#ifndef TESSEL_TOOL_NEAREST_WORD_H
#define TESSEL_TOOL_NEAREST_WORD_H

#include <optional>
#include <string>
#include <vector>

namespace tool {

// The closest of `known` to `typed` by edit distance (an insertion, a
// deletion, a substitution or two neighbours swapped count one each), when
// it is close enough to be a slip rather than another word; the first of
// equally close ones.  Leading dashes are not compared.
std::optional<std::string> nearestWord(const std::string& typed, const std::vector<std::string>& known);

// " (did you mean WORD?)" for the nearest word, or nothing.
std::string didYouMean(const std::string& typed, const std::vector<std::string>& known);

}  // namespace tool

#endif
