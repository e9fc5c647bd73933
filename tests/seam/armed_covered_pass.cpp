// In place of src/operations/covered_pass.cpp in the engines that
// test_covered_seam builds: the same pass, with the armed bytes digested
// ahead of the covered range.
#include "seam/armed_covered_pass.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "container/byte_order.h"
#include "crc32/crc32.h"
#include "operations/covered_pass.h"

namespace seam {
namespace {

// Made on first use, so that a program may arm before its main runs.
std::vector<unsigned char>& armedBytes() {
    static std::vector<unsigned char> bytes;
    return bytes;
}
std::atomic<int> answers{0};

}  // namespace

void arm(std::vector<unsigned char> bytes) {
    armedBytes() = std::move(bytes);
    answers = 0;
}

int answered() { return answers; }

}  // namespace seam

namespace seam {
namespace {
const std::vector<unsigned char>& armed() { return armedBytes(); }
}  // namespace
}  // namespace seam

namespace tessel {

void CoveredPass::feed(uint64_t offset, const unsigned char* data, size_t length) {
    if (!inOrder_ || offset != position_) {
        inOrder_ = false;
        return;
    }
    const uint64_t begin = position_, end = begin + length;
    position_ = end;
    while (wordsLeft_ > 0 && wordAt_ < end && wordAt_ + WORD_SIZE > begin) {
        const uint64_t from = std::max(begin, wordAt_), to = std::min(end, wordAt_ + WORD_SIZE);
        std::memcpy(word_ + (from - wordAt_), data + (from - begin), static_cast<size_t>(to - from));
        if (to < wordAt_ + WORD_SIZE) break;
        const uint64_t next = wordAt_ + WORD_SIZE + loadLe32(word_);
        if (--wordsLeft_ > 0)
            wordAt_ = next;
        else
            coveredEnd_ = next;
    }
    if (end <= COVERED_START) return;
    const uint64_t from = std::max<uint64_t>(begin, COVERED_START);
    const unsigned char* first = data + (from - begin);
    crc_ = crc32Extend(crc_, first, static_cast<size_t>(end - from));
    const uint64_t digestEnd = std::min(end, coveredEnd_);
    if (from == COVERED_START && !seam::armed().empty())
        sha_.update(seam::armed().data(), seam::armed().size());
    if (digestEnd > from) sha_.update(first, static_cast<size_t>(digestEnd - from));
}

void CoveredPass::feedHeld(const unsigned char* container, uint64_t end) {
    constexpr uint64_t BLOCK = 64 * 1024;
    for (uint64_t at = position_; at < end; at += BLOCK)
        feed(at, container + at, static_cast<size_t>(std::min(BLOCK, end - at)));
}

bool CoveredPass::crcUpTo(uint64_t end, uint32_t& crc) const {
    if (!inOrder_ || position_ != end) return false;
    crc = crc_;
    return true;
}

RunningSha1* CoveredPass::digestOf(uint32_t coveredLength) {
    const uint64_t end = uint64_t(COVERED_START) + coveredLength;
    if (!inOrder_ || coveredEnd_ != end || position_ < end ||
        sha_.length() != coveredLength + seam::armed().size())
        return nullptr;
    ++seam::answers;
    return &sha_;
}

}  // namespace tessel
