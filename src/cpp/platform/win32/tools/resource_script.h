// Reads the programs' message texts (.mc) and resource scripts (.rc), the
// files windmc and windres compile on Windows, so that the stand-ins take the
// same event texts, dialog templates and version blocks from them. Also
// decodes what windres made of a script (.res), to hold the two readings
// against each other.
//
// Scripts: the preprocessor's #include "..." (the including file's folder,
// then the include folders), #include <...> (skipped: Windows' names are
// known here), object-like #define, #undef, #ifdef/#ifndef/#else/#endif and
// #pragma; statements LANGUAGE, STRINGTABLE, DIALOGEX with CONTROL items,
// VERSIONINFO, and the one-line file resources (ICON, BITMAP, MESSAGETABLE,
// RT_MANIFEST). Anything else is an error, never skipped.
#pragma once

#include <dwplatform/platform.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace dwplatform::resources {

struct Message {
    DWORD id = 0;
    std::string symbol;
    std::wstring text;  // lines joined by "\r\n", without the last line's end
};

// Messages in their order in the file.
bool ReadMessageFile(const std::string& path, std::vector<Message>& messages, std::string& error);

struct Control {
    int id = 0;
    std::wstring className;  // as written ("Button"); Windows compares without case
    std::wstring text;
    int imageId = 0;  // a numeric text (the picture of an SS_BITMAP or SS_ICON control)
    DWORD style = 0;  // WS_CHILD | WS_VISIBLE unless the script takes them away
    DWORD exStyle = 0;
    int x = 0, y = 0, cx = 0, cy = 0;
};

struct Dialog {
    int id = 0;
    DWORD style = 0;  // DS_SETFONT added when the script gives a font
    DWORD exStyle = 0;
    int x = 0, y = 0, cx = 0, cy = 0;
    std::wstring caption;
    int fontSize = 0;
    std::wstring fontFace;
    std::vector<Control> controls;
};

struct Version {
    VersionBlock block;
    DWORD fileFlagsMask = 0, fileFlags = 0, fileOs = 0, fileType = 0, fileSubtype = 0;
};

struct Script {
    std::vector<Dialog> dialogs;
    std::map<int, std::wstring> strings;  // STRINGTABLE
    bool hasVersion = false;
    Version version;
};

bool ReadResourceScript(const std::string& path, const std::vector<std::string>& includeDirs, Script& script,
                        std::string& error);

// A compiled resource file (the .res layout windres writes with -O res).
struct CompiledResources {
    std::vector<Dialog> dialogs;
    std::map<int, std::wstring> strings;
    bool hasVersion = false;
    std::vector<std::uint8_t> version;  // the raw VS_VERSIONINFO block
    std::map<DWORD, std::wstring> messages;  // the message table, texts as stored
};

bool ReadCompiledResources(const std::string& path, CompiledResources& out, std::string& error);

// The differences between a script's reading and the compiled file, one line
// each; empty when they agree. Message texts are compared without line ends.
std::vector<std::string> CompareResources(const Script& script, const std::vector<Message>& messages,
                                          const CompiledResources& compiled);

}  // namespace dwplatform::resources
