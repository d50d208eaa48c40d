#pragma once

// File names a page may send the file store, as the store must judge them:
// every spelling a reader takes for a refused name, and names that merely
// resemble one.
namespace file_name_cases {

inline constexpr const char* kRefused[] = {
    // Marks that read as the dot of an ending or of a hidden name.
    "x\u00B7desktop",
    "x\u2219desktop",
    "x\u22C5desktop",
    "x\u30FBdesktop",
    "x\uFF61desktop",
    "x\u3002desktop",
    "x\uFE52desktop",
    "\u00B7config/x.txt",
    "\u2219ssh/k",
    "\u22C5bashrc",
    "\u30FBprofile",
    "\uFF61local/x.txt",
    "\u3002config/x.txt",
    // Characters nobody sees, inside an ending or at a name's end.
    "x.desk\u2061top",
    "x.desk\u2062top",
    "x.desk\u2063top",
    "x.desk\u180Etop",
    "x.desk\u034Ftop",
    "x.desk\uFE0Ftop",
    "x.desk\U000E0020top",
    "x.desk\u3164top",
    "x.desk\u2800top",
    "x.desk\u115Ftop",
    "x.desk\u00ADtop",
    "x.desktop\u2800",
    "x.txt\u2063",
    "x.service\u200B",
    // A Cyrillic letter in a Latin ending.
    "x.desktоp",
    "x.sо",
    "x.jnlр",
    // Endings a desktop, a service manager, an interpreter or the loader
    // acts on.
    "x.kdelnk",
    "x.service",
    "x.timer",
    "x.socket",
    "x.mount",
    "x.jnlp",
    "x.so.1",
    "libx.so.1.2.3",
    "x.SO.1",
    "x.appimage",
    "x.js",
    "x.csh",
    "x.py",
    "sub/x.desktop",
};

inline constexpr const char* kWritten[] = {
    "report.txt",      "data.csv",   "doc.xml",  "answer.json",          "sign.p7s",
    "sign.sig",        "page.html",  "notes.md", "Договор «Аренда».pdf", "x.so.txt",
    "v1.2.3.zip",      "x.desk top", "x.pth",    "environment.d.txt",    "cert.cer",
    "Отчёт · май.pdf",
};

// Names a page writes that hold what reads like an escape. The store keeps a
// page's names byte for byte, so each is on disk under the very bytes the
// page spelled, and lists, reads and deletes by them.
struct Spelling {
    const char* onDisk;
    const char* spelled;
};
inline constexpr Spelling kSpellings[] = {
    {"%D0%9E%D1%82.pdf", "%D0%9E%D1%82.pdf"},
    {"a%25.txt", "a%25.txt"},
    {"a%.txt", "a%.txt"},
    {"100%.txt", "100%.txt"},
    {"caf%E9.txt", "caf%E9.txt"},
    {"caf%25E9.txt", "caf%25E9.txt"},
    {"a%20b.txt", "a%20b.txt"},
    {"a%5Cb.txt", "a%5Cb.txt"},
};

// A page's name beside the file its decoded form names (or, for a name
// that decodes to nothing else, the name that decodes to it), with the name
// that file is listed by beside the page's file: nullptr when its escaped
// spelling is the page's name, which then means the page's file alone.
struct NameBeside {
    const char* name;
    const char* neighbour;
    const char* neighbourListed;
};
inline constexpr NameBeside kNamesBeside[] = {
    {"%D0%9E%D1%82.pdf", "От.pdf", "От.pdf"},  {"a%25.txt", "a%.txt", "a%.txt"},
    {"100%.txt", "100%25.txt", "100%25.txt"},  {"caf%E9.txt", "caf\xE9.txt", nullptr},
    {"caf%C3%A9.txt", "café.txt", "café.txt"}, {"a%5Cb.txt", "a\\b.txt", nullptr},
};

// Names on disk that a page's name cannot say (not UTF-8, or holding "\",
// which a page's names use between folders), each with the escaped spelling
// it is listed by and, for a name holding "\", the name by which a file in a
// subfolder is listed when the part before the "\" is that subfolder's name.
struct Escaped {
    const char* onDisk;
    const char* listed;
    const char* inSubfolder;
};
inline constexpr Escaped kEscaped[] = {
    {"caf\xE9.txt", "caf%E9.txt", nullptr},
    {"a\\b.txt", "a%5Cb.txt", "a\\b.txt"},
    {"\xFF\\b.txt", "%FF%5Cb.txt", "%FF\\b.txt"},
    {"a\\%5C", "a%5C%255C", "a\\%5C"},
    {"x\\", "x%5C", nullptr},
    {"50%\xE9", "50%25%E9", nullptr},
    {"\xFF%FF", "%FF%25FF", nullptr},
    {"%FF\xFF", "%25FF%FF", nullptr},
    {"\xC0\xAE.txt", "%C0%AE.txt", nullptr},
};

}  // namespace file_name_cases
