// Text helpers: Go-style %q quoting, UTF-8 repair and UTF-16 conversion, base64, trimming.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// Double-quoted with backslash escapes, as Go's %q writes a string: printable characters stay,
// \a \b \f \n \r \t \v \\ \" are escaped, other control characters as \xNN or \uNNNN, and
// bytes that are not valid UTF-8 as \xNN.
std::string quote(std::string_view s);

// Every byte that does not start a valid UTF-8 sequence becomes U+FFFD (one per byte).
std::string validUTF8PerByte(std::string_view s);
// Every run of invalid bytes becomes one U+FFFD.
std::string validUTF8(std::string_view s);
bool isValidUTF8(std::string_view s);

// Text from outside (the server, a peer) made safe to print on a terminal or in a dialog:
// control characters (C0, DEL, C1), the bidirectional overrides, isolates and marks, and bytes
// that are not valid UTF-8 each become U+FFFD, so none of them can move the cursor, hide,
// reorder or rewrite what is shown around the text.
std::string visibleText(std::string_view s);
// The same, keeping line feeds (a text of several lines).
std::string visibleLines(std::string_view s);

// Decodes one code point at s[i]; advances i by the sequence length, or by 1 for an invalid
// byte (returning U+FFFD).
char32_t decodeRune(std::string_view s, std::size_t& i);
void appendRune(std::string& out, char32_t r);
std::size_t runeCount(std::string_view s);

// UTF-8 → UTF-16: invalid sequences become U+FFFD.
std::u16string toUTF16(std::string_view s);
// UTF-16 → UTF-8: unpaired surrogates become U+FFFD.
std::string fromUTF16(std::u16string_view s);

// WTF-8: UTF-8 widened to hold unpaired surrogates, each as the 3-byte form of its code point
// (ED A0..BF 80..BF), so that UTF-16 text that is not well formed (a Windows file name may hold
// an unpaired surrogate) survives the trip through a std::string. It is not valid UTF-8: only
// the Windows file tools' paths are held in it, and everything else stays UTF-8.
// UTF-16 → WTF-8: a pair becomes its 4-byte character, an unpaired half its 3-byte form.
std::string utf16ToWTF8(std::u16string_view s);
// WTF-8 → UTF-16: as toUTF16, except that a surrogate's 3-byte form becomes that unit.
std::u16string wtf8ToUTF16(std::string_view s);
// Whether a WTF-8 text holds a surrogate's 3-byte form.
bool hasSurrogateForm(std::string_view s);
// WTF-8 made UTF-8 for showing it (messages, the log): each surrogate becomes one U+FFFD, and
// other invalid bytes as in validUTF8PerByte.
std::string wtf8Shown(std::string_view s);
// Appends a code point in WTF-8: as appendRune, but a surrogate is kept.
void appendWTF8(std::string& out, char32_t r);

std::string base64Encode(std::string_view data);
// Standard alphabet with padding; nullopt on malformed input.
std::optional<std::string> base64Decode(std::string_view text);

std::string trimSpace(std::string_view s);
std::string toLowerASCII(std::string_view s);
std::string toUpper(std::string_view s);  // Unicode-aware for Latin-1, Greek and Cyrillic

}  // namespace util
