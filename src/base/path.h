// Lexical cleaning of slash-separated paths: the one place that turns
// "a//b/./../c/" into "a/c". Pure string work; nothing here looks at a disk,
// so links are not taken into account. Thread-safe.
#ifndef TB_BASE_PATH_H_
#define TB_BASE_PATH_H_

#include <string>
#include <string_view>

namespace tb {

// Which characters separate path elements. Results are always joined with
// "/", whatever the input used.
enum class PathSeparators {
  kSlash,             // "/" only; a backslash is part of a name
  kSlashOrBackslash,  // "/" and "\" alike, as clients from Windows send them
};

// The shortest path naming the same place by lexical rules alone: repeated
// separators collapse, "." elements go, ".." removes the element before it,
// no separator is left at the end. A path is rooted when its first character
// is a separator; there ".." at the top goes, in a relative path it stays at
// the start ("../a"). An empty result is "." (relative) or "/" (rooted).
std::string CleanPath(std::string_view path, PathSeparators seps = PathSeparators::kSlash);

// CleanPath of path taken as rooted whatever its first character: the result
// always starts with "/" ("/" for the top itself) and ".." can never climb
// above the top. Client paths are cleaned this way.
std::string CleanRootedPath(std::string_view path, PathSeparators seps = PathSeparators::kSlash);

// True when an element of path is exactly "..".
bool HasDotDot(std::string_view path, PathSeparators seps = PathSeparators::kSlash);

// True when one path element names a Windows device: CON, PRN, AUX, NUL,
// COM1-9, LPT1-9 (also with superscript 1-3), CONIN$, CONOUT$, in any case,
// also followed by an extension, a colon or trailing spaces.
bool IsReservedDeviceName(std::string_view element);

}  // namespace tb

#endif  // TB_BASE_PATH_H_
