/*
 * Byte-level text helpers: a UTF-8 repairer that keeps well-formed sequences and replaces
 * ill-formed ones, ASCII-only case folding and comparison that leave every other byte as it is,
 * and a read of the process umask from /proc.
 */
#include "framework/util/text.h"

#include <fstream>
#include <string>

namespace framework::util {

std::string sanitize_utf8(std::string_view in) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t len = 0;
        // Only the first continuation byte has a narrowed range that depends on the lead byte; the
        // later ones must be 0x80–0xBF.
        unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
        // Lead bytes 0xC0, 0xC1 and 0xF5 and above leave len at 0, so each is replaced on its own.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;  // no overlong forms
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        }
        std::size_t valid = 0;  // bytes of a well-formed prefix
        if (len > 0) {
            valid = 1;
            // Counts the lead byte plus each continuation byte that fits, stopping at the first
            // bad byte or at the end of input, so a truncated sequence gives a short count.
            for (std::size_t k = 1; k < len && i + k < in.size(); ++k) {
                const auto b = static_cast<unsigned char>(in[i + k]);
                const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
                if (b < min || b > max) break;
                ++valid;
            }
        }
        if (len > 0 && valid == len) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            // One replacement per maximal ill-formed prefix.
            out += kReplacement;
            // Example: E2 82 followed by 'A' gives valid 2, so one U+FFFD replaces both bytes and
            // 'A' is read next; a lone continuation byte gives valid 0, and one byte is skipped.
            i += valid > 0 ? valid : 1;
        }
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

unsigned process_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0) return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
    return 022;
}

}  // namespace framework::util
