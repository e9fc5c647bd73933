// Finds a PEM private-key block in bytes that arrive piece by piece, so that
// signing never embeds (and so publishes) a private key as the certificate.
#ifndef TESSEL_CRYPTO_PRIVATE_KEY_SCAN_H
#define TESSEL_CRYPTO_PRIVATE_KEY_SCAN_H

#include <cstddef>
#include <cstring>

namespace tessel {

// Looks for a line that begins "-----BEGIN " and, without its trailing
// white space and control characters (as PEM readers take it), ends
// "PRIVATE KEY-----": PKCS #8, encrypted PKCS #8 and the traditional RSA, EC
// and DSA forms alike.  Holds a few bytes of the current line, never more.
class PrivateKeyBlockFinder {
public:
    void feed(const unsigned char* data, size_t length) {
        for (size_t i = 0; i < length && !found_; ++i) take(static_cast<char>(data[i]));
    }

    // True when a block was found; the end of the bytes ends the last line.
    bool finish() {
        if (!found_) endLine();
        return found_;
    }

private:
    static constexpr const char* BEGIN = "-----BEGIN ";
    static constexpr size_t BEGIN_LENGTH = 11;
    static constexpr const char* END = "PRIVATE KEY-----";
    static constexpr size_t END_LENGTH = 16;

    static bool stripped(char c) { return static_cast<unsigned char>(c) <= ' '; }

    void take(char c) {
        if (c == '\n') {
            endLine();
            return;
        }
        if (column_ < BEGIN_LENGTH && c != BEGIN[column_]) begins_ = false;
        ++column_;
        if (stripped(c)) {
            push(pending_, pendingLength_, c);
            return;
        }
        for (size_t i = 0; i < pendingLength_; ++i) push(tail_, tailLength_, pending_[i]);
        pendingLength_ = 0;
        push(tail_, tailLength_, c);
    }

    void endLine() {
        if (begins_ && column_ >= BEGIN_LENGTH && tailLength_ == END_LENGTH &&
            std::memcmp(tail_, END, END_LENGTH) == 0)
            found_ = true;
        column_ = 0;
        begins_ = true;
        tailLength_ = pendingLength_ = 0;
    }

    // Keeps the last END_LENGTH characters pushed.
    static void push(char* window, size_t& length, char c) {
        if (length == END_LENGTH) {
            std::memmove(window, window + 1, END_LENGTH - 1);
            --length;
        }
        window[length++] = c;
    }

    bool found_ = false;
    bool begins_ = true;
    size_t column_ = 0;
    char tail_[END_LENGTH] = {};
    size_t tailLength_ = 0;
    char pending_[END_LENGTH] = {};
    size_t pendingLength_ = 0;
};

}  // namespace tessel

#endif
