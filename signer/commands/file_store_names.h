#pragma once

#include <string>
#include <string_view>

// How the file store reads the names a page gives it and how it shows them to
// the user. A name is judged as a reader sees it: ICU's compatibility and
// case folding, then its confusable skeleton, decide which names read alike;
// the shared MIME database, through GIO, decides which endings make a file
// something the desktop, a service manager or an interpreter acts on.
namespace file_store_names {

// The text with every character that draws no glyph of its own or breaks the
// line (Unicode categories Cc, Cf, Zl and Zp: controls, line and paragraph
// separators, the format characters that turn text around) replaced by
// U+FFFD, so that it reads in the order its characters are stored, on the
// line where it stands. Bytes that are no UTF-8 are kept.
std::string withUnseenCharactersNeutralised(std::string_view text);

// The name as the rules compare it: folded for compatibility and case
// (fullwidth forms, ligatures and letter case make no other name, invisible
// characters vanish), reduced to ICU's confusable skeleton (a Cyrillic "о"
// reads as "o"), with every other mark that sits like a dot (a middle dot, an
// ideographic full stop) read as "." and every blank as " ". UTF-8.
std::string comparable(std::string_view name);

// True when one part of a path reads as a hidden name or hides its end: empty,
// beginning with what reads as a dot ("." and ".." included), ending in what
// reads as a dot or a blank, or holding an ASCII control character.
bool readsAsHidden(std::string_view part);

// True when a part of a file's name a page writes must not be used: it reads
// as hidden, or holds a character a reader cannot see (a control, a format
// character, a default-ignorable one or the braille blank).
bool isRefusedPart(std::string_view part);

// True when the name (a file's own name) makes a file that runs: an ending
// whose content type the shared MIME database ranks as a program or script,
// or as a file that a desktop or service manager starts by itself
// (launchers, units, D-Bus services, Java Web Start files), compared as the
// reader sees it; or a shared object the loader takes (".so", ".so.1.2").
bool isRunnableName(std::string_view name);

}  // namespace file_store_names
