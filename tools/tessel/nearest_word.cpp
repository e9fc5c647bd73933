#include "nearest_word.h"

#include <algorithm>

namespace tool {
namespace {

// Optimal string alignment distance: Levenshtein's, with a swap of two
// neighbouring characters as one edit ("sgin" is one slip from "sign").
size_t editDistance(const std::string& a, const std::string& b) {
    const size_t n = a.size(), m = b.size();
    std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
    for (size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (size_t i = 1; i <= n; ++i) {
        for (size_t j = 1; j <= m; ++j) {
            const size_t substitution = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, substitution});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[n][m];
}

// Two slips in a short word, a third of a longer one: "--jsno" is --json,
// "--bogus" is nothing the tool knows.
size_t mostSlips(const std::string& typed) { return std::max<size_t>(2, typed.size() / 3); }

// Dashes are no letters of an option's name: "--x" is not two slips from "--ca".
std::string withoutDashes(const std::string& word) { return word.substr(std::min(word.find_first_not_of('-'), word.size())); }

}  // namespace

std::optional<std::string> nearestWord(const std::string& typed, const std::vector<std::string>& known) {
    const std::string name = withoutDashes(typed);
    std::optional<std::string> best;
    size_t bestDistance = mostSlips(name) + 1;
    for (const std::string& word : known) {
        const std::string candidate = withoutDashes(word);
        const size_t distance = editDistance(name, candidate);
        // Closer than the word is long: "x" is no slip of "ca".
        if (distance < bestDistance && distance < candidate.size()) {
            best = word;
            bestDistance = distance;
        }
    }
    return best;
}

std::string didYouMean(const std::string& typed, const std::vector<std::string>& known) {
    const std::optional<std::string> word = nearestWord(typed, known);
    return word ? " (did you mean " + *word + "?)" : "";
}

}  // namespace tool
