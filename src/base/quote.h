// Quote: a value in double quotes with backslash escapes, the %q of our
// messages. Printable text (including valid UTF-8 beyond ASCII) stays as it
// is; quotes and backslashes are escaped; control characters use \a \b \f \n
// \r \t \v or \xNN; other non-printable code points use \uNNNN; bytes that are
// not valid UTF-8 use \xNN.
#ifndef TB_BASE_QUOTE_H_
#define TB_BASE_QUOTE_H_

#include <string>
#include <string_view>

namespace tb {

std::string Quote(std::string_view s);

// Decodes one UTF-8 code point at s[i]. Returns the code point and sets
// *len to the bytes used; an invalid or truncated sequence gives -1 and
// *len = 1. Overlong forms and surrogates are invalid.
int DecodeRune(std::string_view s, size_t i, size_t* len);
// Appends the UTF-8 form of a code point.
void AppendRune(std::string* out, int rune);
// True when the whole text is valid UTF-8.
bool ValidUtf8(std::string_view s);
// The text with every invalid byte replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

}  // namespace tb

#endif  // TB_BASE_QUOTE_H_
