#include "resource_script.h"

#include <dwplatform/paths.h>
#include <winuser.h>
#include <winver.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace dwplatform::resources {
namespace {

// Windows' names a script may use, with their Windows values.
const std::map<std::string, std::int64_t>& WindowsNames() {
    static const std::map<std::string, std::int64_t> names{
#define DW_NAME(n) {#n, static_cast<std::int64_t>(n)}
        DW_NAME(WS_OVERLAPPED), DW_NAME(WS_POPUP), DW_NAME(WS_CHILD), DW_NAME(WS_MINIMIZE),
        DW_NAME(WS_VISIBLE), DW_NAME(WS_DISABLED), DW_NAME(WS_CLIPSIBLINGS), DW_NAME(WS_CLIPCHILDREN),
        DW_NAME(WS_CAPTION), DW_NAME(WS_BORDER), DW_NAME(WS_DLGFRAME), DW_NAME(WS_VSCROLL),
        DW_NAME(WS_HSCROLL), DW_NAME(WS_SYSMENU), DW_NAME(WS_THICKFRAME), DW_NAME(WS_GROUP),
        DW_NAME(WS_TABSTOP), DW_NAME(WS_EX_DLGMODALFRAME), DW_NAME(WS_EX_TOPMOST), DW_NAME(DS_SETFONT),
        DW_NAME(DS_MODALFRAME), DW_NAME(DS_3DLOOK), DW_NAME(DS_FIXEDSYS), DW_NAME(DS_SHELLFONT),
        DW_NAME(BS_PUSHBUTTON), DW_NAME(BS_DEFPUSHBUTTON), DW_NAME(BS_AUTOCHECKBOX), DW_NAME(ES_LEFT),
        DW_NAME(ES_CENTER), DW_NAME(ES_RIGHT), DW_NAME(ES_MULTILINE), DW_NAME(ES_AUTOVSCROLL),
        DW_NAME(ES_AUTOHSCROLL), DW_NAME(ES_READONLY), DW_NAME(SS_ICON), DW_NAME(SS_BITMAP),
        DW_NAME(SS_REALSIZEIMAGE), DW_NAME(SS_CENTERIMAGE), DW_NAME(IDOK), DW_NAME(IDCANCEL),
        DW_NAME(LANG_ENGLISH), DW_NAME(LANG_NEUTRAL), DW_NAME(SUBLANG_NEUTRAL), DW_NAME(SUBLANG_DEFAULT),
        DW_NAME(SUBLANG_ENGLISH_US), DW_NAME(VS_VERSION_INFO), DW_NAME(VS_FFI_FILEFLAGSMASK),
        DW_NAME(VOS_NT_WINDOWS32), DW_NAME(VFT_APP), DW_NAME(VFT_DLL), DW_NAME(VFT2_UNKNOWN),
#undef DW_NAME
        // Pointers in C code, numbers in a script.
        {"RT_MANIFEST", 24}, {"CREATEPROCESS_MANIFEST_RESOURCE_ID", 1}, {"IDC_STATIC", -1},
    };
    return names;
}

std::string ReadFile(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    ok = static_cast<bool>(in) || in.eof();
    if (!in.is_open()) ok = false;
    return text.str();
}

std::string Folder(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// --- scripts: tokens --------------------------------------------------------------------

struct Token {
    enum Kind { Ident, Number, String, Punct, End } kind = End;
    std::string text;   // identifier, punctuation, or the number as written
    std::int64_t number = 0;
    std::wstring str;   // a string's value
    std::string where;  // file:line
};

class Reader {
public:
    Reader(std::vector<std::string> includeDirs) : includeDirs_(std::move(includeDirs)) {}

    bool Preprocess(const std::string& path, int depth);
    std::vector<Token> tokens;
    std::string error;

private:
    bool Fail(const std::string& where, const std::string& what) {
        if (error.empty()) error = where + ": " + what;
        return false;
    }
    bool Tokenise(const std::string& line, const std::string& where, std::vector<Token>& out);
    void Expand(const Token& token, std::vector<Token>& out, std::set<std::string>& active);

    std::vector<std::string> includeDirs_;
    std::map<std::string, std::vector<Token>> defines_;
};

// Comments go; line breaks inside block comments stay, so line numbers hold.
std::string StripComments(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            size_t j = i + 1;
            while (j < text.size() && text[j] != '\n') {
                if (text[j] == '\\' && j + 1 < text.size()) {
                    j += 2;
                    continue;
                }
                if (text[j] == '"') {
                    if (j + 1 < text.size() && text[j + 1] == '"') {  // "" inside a script string
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            out.append(text, i, std::min(j + 1, text.size()) - i);
            i = j;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            while (i < text.size() && text[i] != '\n') ++i;
            if (i < text.size()) out += '\n';
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            i += 2;
            while (i + 1 < text.size() && !(text[i] == '*' && text[i + 1] == '/')) {
                if (text[i] == '\n') out += '\n';
                ++i;
            }
            ++i;
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

bool Reader::Tokenise(const std::string& line, const std::string& where, std::vector<Token>& out) {
    size_t i = 0;
    while (i < line.size()) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (std::isspace(c)) {
            ++i;
            continue;
        }
        Token t;
        t.where = where;
        bool wide = (c == 'L' && i + 1 < line.size() && line[i + 1] == '"');
        if (c == '"' || wide) {
            if (wide) ++i;
            std::string bytes;
            size_t j = i + 1;
            bool closed = false;
            while (j < line.size()) {
                char d = line[j];
                if (d == '"') {
                    if (j + 1 < line.size() && line[j + 1] == '"') {
                        bytes += '"';
                        j += 2;
                        continue;
                    }
                    closed = true;
                    break;
                }
                if (d == '\\' && j + 1 < line.size()) {
                    char e = line[j + 1];
                    j += 2;
                    switch (e) {
                        case 'n': bytes += '\n'; break;
                        case 'r': bytes += '\r'; break;
                        case 't': bytes += '\t'; break;
                        case '\\': bytes += '\\'; break;
                        case '"': bytes += '"'; break;
                        case '0': bytes += '\0'; break;
                        default: return Fail(where, std::string("unknown escape \\") + e);
                    }
                    continue;
                }
                bytes += d;
                ++j;
            }
            if (!closed) return Fail(where, "unterminated string");
            t.kind = Token::String;
            t.str = Utf8ToWide(bytes);
            t.text = "\"" + bytes + "\"";
            i = j + 1;
        } else if (std::isdigit(c)) {
            size_t j = i;
            while (j < line.size() && std::isalnum(static_cast<unsigned char>(line[j]))) ++j;
            std::string digits = line.substr(i, j - i);
            std::string body = digits;
            while (!body.empty() && (body.back() == 'L' || body.back() == 'l' || body.back() == 'U' ||
                                     body.back() == 'u'))
                body.pop_back();
            char* end = nullptr;
            bool hex = body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
            unsigned long long v = std::strtoull(body.c_str(), &end, hex ? 16 : 10);
            if (body.empty() || *end != '\0' || v > 0xFFFFFFFFull) return Fail(where, "bad number " + digits);
            t.kind = Token::Number;
            t.number = static_cast<std::int64_t>(v);
            t.text = digits;
            i = j;
        } else if (std::isalpha(c) || c == '_') {
            size_t j = i;
            while (j < line.size() && (std::isalnum(static_cast<unsigned char>(line[j])) || line[j] == '_')) ++j;
            t.kind = Token::Ident;
            t.text = line.substr(i, j - i);
            i = j;
        } else if (std::strchr(",|+-~(){}", static_cast<char>(c))) {
            t.kind = Token::Punct;
            t.text = std::string(1, static_cast<char>(c));
            ++i;
        } else {
            return Fail(where, std::string("unexpected character '") + static_cast<char>(c) + "'");
        }
        out.push_back(std::move(t));
    }
    return true;
}

void Reader::Expand(const Token& token, std::vector<Token>& out, std::set<std::string>& active) {
    auto it = token.kind == Token::Ident ? defines_.find(token.text) : defines_.end();
    if (it == defines_.end() || active.count(token.text)) {
        out.push_back(token);
        return;
    }
    active.insert(token.text);
    for (Token t : it->second) {
        t.where = token.where;
        Expand(t, out, active);
    }
    active.erase(token.text);
}

bool Reader::Preprocess(const std::string& path, int depth) {
    if (depth > 16) return Fail(path, "includes nest too deep");
    bool ok = false;
    std::string text = ReadFile(path, ok);
    if (!ok) return Fail(path, "cannot read");
    text = StripComments(text);
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    // One entry per open #if: whether its lines count, and whether an #else was seen.
    std::vector<std::pair<bool, bool>> conditions;
    auto active = [&] {
        for (const auto& c : conditions)
            if (!c.first) return false;
        return true;
    };
    while (std::getline(lines, line)) {
        ++number;
        int first = number;
        while (!line.empty() && line.back() == '\\') {  // continued lines
            std::string more;
            if (!std::getline(lines, more)) break;
            ++number;
            line.pop_back();
            line += more;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string where = path + ":" + std::to_string(first);
        size_t start = line.find_first_not_of(" \t");
        if (start != std::string::npos && line[start] == '#') {
            std::istringstream in(line.substr(start + 1));
            std::string directive;
            in >> directive;
            std::string rest;
            std::getline(in, rest);
            size_t r = rest.find_first_not_of(" \t");
            rest = r == std::string::npos ? std::string() : rest.substr(r);
            while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.pop_back();
            if (directive == "ifdef" || directive == "ifndef") {
                bool defined = defines_.count(rest) > 0;
                conditions.emplace_back(directive == "ifdef" ? defined : !defined, false);
            } else if (directive == "else") {
                if (conditions.empty() || conditions.back().second) return Fail(where, "#else without #if");
                conditions.back() = {!conditions.back().first, true};
            } else if (directive == "endif") {
                if (conditions.empty()) return Fail(where, "#endif without #if");
                conditions.pop_back();
            } else if (!active()) {
                continue;
            } else if (directive == "include") {
                if (rest.size() >= 2 && rest.front() == '<' && rest.back() == '>') continue;
                if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"')
                    return Fail(where, "bad #include");
                std::string name = rest.substr(1, rest.size() - 2);
                std::vector<std::string> dirs{Folder(path)};
                dirs.insert(dirs.end(), includeDirs_.begin(), includeDirs_.end());
                std::string found;
                for (const auto& d : dirs) {
                    std::ifstream probe(d + "/" + name);
                    if (probe) {
                        found = d + "/" + name;
                        break;
                    }
                }
                if (found.empty()) return Fail(where, "cannot find " + name);
                if (!Preprocess(found, depth + 1)) return false;
            } else if (directive == "define") {
                std::vector<Token> body;
                if (!Tokenise(rest, where, body)) return false;
                if (body.empty() || body[0].kind != Token::Ident) return Fail(where, "bad #define");
                std::string name = body[0].text;
                // Function-like macros have no use here.
                size_t after = rest.find(name) + name.size();
                if (after < rest.size() && rest[after] == '(') return Fail(where, "function-like #define");
                body.erase(body.begin());
                defines_[name] = std::move(body);
            } else if (directive == "undef") {
                defines_.erase(rest);
            } else if (directive == "pragma") {
                continue;
            } else {
                return Fail(where, "unsupported directive #" + directive);
            }
            continue;
        }
        if (!active()) continue;
        std::vector<Token> raw;
        if (!Tokenise(line, where, raw)) return false;
        std::set<std::string> expanding;
        for (const auto& t : raw) Expand(t, tokens, expanding);
    }
    if (!conditions.empty()) return Fail(path, "#if without #endif");
    return true;
}

// --- scripts: statements ----------------------------------------------------------------

class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {
        Token end;
        end.kind = Token::End;
        end.where = tokens_.empty() ? std::string("end") : tokens_.back().where;
        tokens_.push_back(end);
    }

    bool Run(Script& script);
    std::string error;

private:
    const Token& Peek(size_t ahead = 0) const { return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)]; }
    const Token& Next() {
        const Token& t = tokens_[pos_];
        if (pos_ + 1 < tokens_.size()) ++pos_;
        return t;
    }
    bool Fail(const std::string& what) {
        if (error.empty()) error = Peek().where + ": " + what;
        return false;
    }
    bool IsWord(const char* word, size_t ahead = 0) const {
        return Peek(ahead).kind == Token::Ident && Peek(ahead).text == word;
    }
    bool IsPunct(const char* p) const { return Peek().kind == Token::Punct && Peek().text == p; }
    bool Comma() { return IsPunct(",") ? (Next(), true) : Fail("',' expected"); }
    bool Begin() {
        if (IsWord("BEGIN") || IsPunct("{")) return Next(), true;
        return Fail("BEGIN expected");
    }
    bool AtEnd() const { return IsWord("END") || IsPunct("}"); }

    // value [op value]... with | + -, unary - ~ and parentheses; names of
    // Windows only.
    bool Value(std::int64_t& v);
    bool Expression(std::int64_t& v);
    // A style: the defaults, "|"-ed flags, and NOT flag taking one away.
    bool Style(DWORD defaults, DWORD& style);
    bool String(std::wstring& s) {
        if (Peek().kind != Token::String) return Fail("string expected");
        s = Next().str;
        return true;
    }
    bool Int(int& v) {
        std::int64_t x = 0;
        if (!Expression(x)) return false;
        v = static_cast<int>(x);
        return true;
    }

    bool DialogEx(int id, Script& script);
    bool ControlItem(Dialog& dialog);
    bool VersionInfo(Script& script);
    bool StringTable(Script& script);

    std::vector<Token> tokens_;
    size_t pos_ = 0;
};

bool Parser::Value(std::int64_t& v) {
    const Token& t = Peek();
    if (t.kind == Token::Number) {
        v = Next().number;
        return true;
    }
    if (IsPunct("(")) {
        Next();
        if (!Expression(v)) return false;
        if (!IsPunct(")")) return Fail("')' expected");
        Next();
        return true;
    }
    if (IsPunct("-") || IsPunct("~")) {
        bool negate = Next().text == "-";
        if (!Value(v)) return false;
        v = negate ? -v : static_cast<std::int64_t>(~static_cast<std::uint32_t>(v));
        return true;
    }
    if (t.kind == Token::Ident) {
        auto it = WindowsNames().find(t.text);
        if (it == WindowsNames().end()) return Fail("unknown name " + t.text);
        Next();
        v = it->second;
        return true;
    }
    return Fail("number expected");
}

bool Parser::Expression(std::int64_t& v) {
    if (!Value(v)) return false;
    while (IsPunct("|") || IsPunct("+") || IsPunct("-")) {
        std::string op = Next().text;
        std::int64_t w = 0;
        if (!Value(w)) return false;
        v = op == "|" ? (v | w) : op == "+" ? v + w : v - w;
    }
    return true;
}

bool Parser::Style(DWORD defaults, DWORD& style) {
    DWORD set = 0, cleared = 0;
    for (;;) {
        bool negated = IsWord("NOT");
        if (negated) Next();
        std::int64_t v = 0;
        if (!Value(v)) return false;
        (negated ? cleared : set) |= static_cast<DWORD>(v);
        if (!IsPunct("|")) break;
        Next();
    }
    style = (defaults | set) & ~cleared;
    return true;
}

bool Parser::ControlItem(Dialog& dialog) {
    if (!IsWord("CONTROL")) return Fail("CONTROL expected (the only item form read here)");
    Next();
    Control c;
    if (Peek().kind == Token::String) {
        c.text = Next().str;
    } else {
        std::int64_t image = 0;
        if (!Expression(image)) return false;
        c.imageId = static_cast<int>(image);
    }
    if (!Comma() || !Int(c.id) || !Comma()) return false;
    if (!String(c.className) || !Comma()) return false;
    if (!Style(WS_CHILD | WS_VISIBLE, c.style) || !Comma()) return false;
    if (!Int(c.x) || !Comma() || !Int(c.y) || !Comma() || !Int(c.cx) || !Comma() || !Int(c.cy)) return false;
    if (IsPunct(",")) {
        Next();
        if (!Style(0, c.exStyle)) return false;
    }
    dialog.controls.push_back(std::move(c));
    return true;
}

bool Parser::DialogEx(int id, Script& script) {
    Dialog d;
    d.id = id;
    if (!Int(d.x) || !Comma() || !Int(d.y) || !Comma() || !Int(d.cx) || !Comma() || !Int(d.cy)) return false;
    d.style = WS_POPUP | WS_BORDER | WS_SYSMENU;  // without a STYLE statement
    bool font = false;
    for (;;) {
        if (IsWord("STYLE")) {
            Next();
            if (!Style(0, d.style)) return false;
        } else if (IsWord("EXSTYLE")) {
            Next();
            if (!Style(0, d.exStyle)) return false;
        } else if (IsWord("CAPTION")) {
            Next();
            if (!String(d.caption)) return false;
        } else if (IsWord("FONT")) {
            Next();
            if (!Int(d.fontSize) || !Comma() || !String(d.fontFace)) return false;
            font = true;
            for (int i = 0; i < 3 && IsPunct(","); ++i) {  // weight, italic, character set
                Next();
                std::int64_t ignored = 0;
                if (!Expression(ignored)) return false;
            }
        } else {
            break;
        }
    }
    if (font) d.style |= DS_SETFONT;
    if (!Begin()) return false;
    while (!AtEnd()) {
        if (Peek().kind == Token::End) return Fail("END expected");
        if (!ControlItem(d)) return false;
    }
    Next();
    script.dialogs.push_back(std::move(d));
    return true;
}

bool Parser::StringTable(Script& script) {
    if (!Begin()) return false;
    while (!AtEnd()) {
        int id = 0;
        std::wstring text;
        if (!Int(id)) return false;
        if (IsPunct(",")) Next();
        if (!String(text)) return false;
        script.strings[id] = text;
    }
    Next();
    return true;
}

bool Parser::VersionInfo(Script& script) {
    Version& v = script.version;
    auto numbers = [&](std::array<WORD, 4>& out) {
        for (size_t i = 0; i < 4; ++i) {
            int n = 0;
            if (i && !Comma()) return false;
            if (!Int(n)) return false;
            if (n < 0 || n > 0xFFFF) return Fail("version part out of range");
            out[i] = static_cast<WORD>(n);
        }
        return true;
    };
    std::array<WORD, 4> file{}, product{};
    for (;;) {
        DWORD* field = IsWord("FILEFLAGSMASK") ? &v.fileFlagsMask
                       : IsWord("FILEFLAGS")   ? &v.fileFlags
                       : IsWord("FILEOS")      ? &v.fileOs
                       : IsWord("FILETYPE")    ? &v.fileType
                       : IsWord("FILESUBTYPE") ? &v.fileSubtype
                                               : nullptr;
        if (IsWord("FILEVERSION") || IsWord("PRODUCTVERSION")) {
            bool isFile = Next().text == "FILEVERSION";
            if (!numbers(isFile ? file : product)) return false;
        } else if (field) {
            Next();
            std::int64_t n = 0;
            if (!Expression(n)) return false;
            *field = static_cast<DWORD>(n);
        } else {
            break;
        }
    }
    v.block.fileVersion = file;
    v.block.productVersion = product;
    v.block.translations.clear();
    std::vector<std::pair<WORD, WORD>> tables;
    if (!Begin()) return false;
    while (!AtEnd()) {
        std::wstring name;
        if (!IsWord("BLOCK")) return Fail("BLOCK expected");
        Next();
        if (!String(name) || !Begin()) return false;
        if (name == L"StringFileInfo") {
            while (!AtEnd()) {
                std::wstring key;
                if (!IsWord("BLOCK")) return Fail("BLOCK expected");
                Next();
                if (!String(key) || !Begin()) return false;
                if (key.size() != 8) return Fail("a string table is named by 8 hex digits");
                unsigned long both = std::wcstoul(key.c_str(), nullptr, 16);
                tables.emplace_back(static_cast<WORD>(both >> 16), static_cast<WORD>(both & 0xFFFF));
                std::vector<std::pair<std::wstring, std::wstring>> strings;
                while (!AtEnd()) {
                    std::wstring n, value;
                    if (!IsWord("VALUE")) return Fail("VALUE expected");
                    Next();
                    if (!String(n) || !Comma() || !String(value)) return false;
                    strings.emplace_back(n, value);
                }
                Next();
                if (tables.size() > 1 && strings != v.block.strings)
                    return Fail("string tables differ (the stand-in keeps one list)");
                v.block.strings = std::move(strings);
            }
        } else if (name == L"VarFileInfo") {
            while (!AtEnd()) {
                std::wstring n;
                if (!IsWord("VALUE")) return Fail("VALUE expected");
                Next();
                if (!String(n)) return false;
                if (n != L"Translation") return Fail("only Translation is read in VarFileInfo");
                while (IsPunct(",")) {
                    Next();
                    int language = 0, codePage = 0;
                    if (!Int(language) || !Comma() || !Int(codePage)) return false;
                    v.block.translations.emplace_back(static_cast<WORD>(language), static_cast<WORD>(codePage));
                }
            }
        } else {
            return Fail("unknown BLOCK");
        }
        Next();
    }
    Next();
    if (tables != v.block.translations) return Fail("string tables and Translation disagree");
    script.hasVersion = true;
    return true;
}

bool Parser::Run(Script& script) {
    while (Peek().kind != Token::End) {
        if (IsWord("LANGUAGE")) {
            Next();
            int language = 0, sub = 0;
            if (!Int(language) || !Comma() || !Int(sub)) return false;
            continue;
        }
        if (IsWord("STRINGTABLE")) {
            Next();
            if (!StringTable(script)) return false;
            continue;
        }
        // name TYPE ...: a numeric name, or a name of its own (a string).
        int id = 0;
        bool named = Peek().kind == Token::Ident && !WindowsNames().count(Peek().text);
        if (named) {
            Next();
        } else if (!Int(id)) {
            return false;
        }
        const Token& type = Peek();
        if (type.kind == Token::Ident && (type.text == "ICON" || type.text == "BITMAP" ||
                                          type.text == "MESSAGETABLE" || type.text == "RT_MANIFEST")) {
            Next();
            std::wstring file;
            if (!String(file)) return false;
        } else if (IsWord("DIALOGEX")) {
            if (named) return Fail("dialogs are numbered here");
            Next();
            if (!DialogEx(id, script)) return false;
        } else if (IsWord("VERSIONINFO")) {
            Next();
            if (!VersionInfo(script)) return false;
        } else {
            return Fail("unsupported resource statement " + type.text);
        }
    }
    return true;
}

// --- compiled resources -----------------------------------------------------------------

class Bytes {
public:
    Bytes(const std::uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Word(size_t& at, WORD& v) const {
        if (at + 2 > size_) return false;
        v = static_cast<WORD>(data_[at] | data_[at + 1] << 8);
        at += 2;
        return true;
    }
    bool Dword(size_t& at, DWORD& v) const {
        WORD lo = 0, hi = 0;
        if (!Word(at, lo) || !Word(at, hi)) return false;
        v = static_cast<DWORD>(hi) << 16 | lo;
        return true;
    }
    bool Text(size_t& at, std::wstring& s) const {  // NUL-ended UTF-16
        std::u16string units;
        for (WORD w = 0;;) {
            if (!Word(at, w)) return false;
            if (!w) break;
            units += static_cast<char16_t>(w);
        }
        s = FromUtf16(units);
        return true;
    }
    // A name or ordinal: 0xFFFF then the number, or text.
    bool NameOrOrdinal(size_t& at, int& ordinal, std::wstring& name) const {
        size_t probe = at;
        WORD first = 0;
        if (!Word(probe, first)) return false;
        ordinal = -1;
        if (first == 0xFFFF) {
            WORD n = 0;
            if (!Word(probe, n)) return false;
            ordinal = n;
            at = probe;
            return true;
        }
        return Text(at, name);
    }
    static std::wstring FromUtf16(const std::u16string& units) {
        std::wstring out;
        for (size_t i = 0; i < units.size(); ++i) {
            char32_t c = units[i];
            if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size()) {
                c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
            }
            out += static_cast<wchar_t>(c);
        }
        return out;
    }

private:
    const std::uint8_t* data_;
    size_t size_;
};

bool ReadDialogTemplate(const Bytes& b, size_t size, Dialog& d) {
    size_t at = 0;
    WORD version = 0, signature = 0, count = 0, x = 0, y = 0, cx = 0, cy = 0;
    DWORD help = 0;
    if (!b.Word(at, version) || !b.Word(at, signature) || version != 1 || signature != 0xFFFF) return false;
    if (!b.Dword(at, help) || !b.Dword(at, d.exStyle) || !b.Dword(at, d.style) || !b.Word(at, count)) return false;
    if (!b.Word(at, x) || !b.Word(at, y) || !b.Word(at, cx) || !b.Word(at, cy)) return false;
    d.x = static_cast<short>(x), d.y = static_cast<short>(y), d.cx = static_cast<short>(cx),
    d.cy = static_cast<short>(cy);
    int ordinal = 0;
    std::wstring menu, windowClass;
    if (!b.NameOrOrdinal(at, ordinal, menu) || !b.NameOrOrdinal(at, ordinal, windowClass)) return false;
    if (!b.Text(at, d.caption)) return false;
    if (d.style & (DS_SETFONT | DS_SHELLFONT)) {
        WORD points = 0, weight = 0, italicCharset = 0;
        if (!b.Word(at, points) || !b.Word(at, weight) || !b.Word(at, italicCharset) || !b.Text(at, d.fontFace))
            return false;
        d.fontSize = points;
    }
    static const std::map<int, std::wstring> kClasses{{0x80, L"Button"}, {0x81, L"Edit"}, {0x82, L"Static"},
                                                      {0x83, L"ListBox"}, {0x84, L"ScrollBar"},
                                                      {0x85, L"ComboBox"}};
    for (WORD i = 0; i < count; ++i) {
        at = (at + 3) & ~size_t{3};
        Control c;
        DWORD id = 0;
        if (!b.Dword(at, help) || !b.Dword(at, c.exStyle) || !b.Dword(at, c.style)) return false;
        if (!b.Word(at, x) || !b.Word(at, y) || !b.Word(at, cx) || !b.Word(at, cy) || !b.Dword(at, id)) return false;
        c.x = static_cast<short>(x), c.y = static_cast<short>(y), c.cx = static_cast<short>(cx),
        c.cy = static_cast<short>(cy);
        c.id = static_cast<int>(static_cast<std::int32_t>(id));
        int classOrdinal = -1, textOrdinal = -1;
        if (!b.NameOrOrdinal(at, classOrdinal, c.className) || !b.NameOrOrdinal(at, textOrdinal, c.text))
            return false;
        if (classOrdinal >= 0) {
            auto it = kClasses.find(classOrdinal);
            c.className = it == kClasses.end() ? L"#" + std::to_wstring(classOrdinal) : it->second;
        }
        if (textOrdinal >= 0) c.imageId = textOrdinal;
        WORD extra = 0;
        if (!b.Word(at, extra)) return false;
        at += extra;
        d.controls.push_back(std::move(c));
    }
    return at <= size;
}

bool ReadMessageTable(const Bytes& b, std::map<DWORD, std::wstring>& out) {
    size_t at = 0;
    DWORD blocks = 0;
    if (!b.Dword(at, blocks) || blocks > 0x10000) return false;
    for (DWORD i = 0; i < blocks; ++i) {
        DWORD low = 0, high = 0, offset = 0;
        if (!b.Dword(at, low) || !b.Dword(at, high) || !b.Dword(at, offset) || high < low || high - low > 0x10000)
            return false;
        size_t entry = offset;
        for (DWORD id = low; id <= high; ++id) {
            WORD length = 0, flags = 0;
            size_t p = entry;
            if (!b.Word(p, length) || !b.Word(p, flags) || length < 4) return false;
            std::wstring text;
            if (flags & 1) {
                std::u16string units;
                for (size_t k = 4; k + 1 < length; k += 2) {
                    WORD w = 0;
                    if (!b.Word(p, w)) return false;
                    if (!w) break;
                    units += static_cast<char16_t>(w);
                }
                text = Bytes::FromUtf16(units);
            } else {
                return false;  // only Unicode tables are made here
            }
            out[id] = text;
            entry += length;
        }
    }
    return true;
}

std::string Narrow(const std::wstring& s) {
    return WideToUtf8(s);
}

std::wstring Upper(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
    return s;
}

std::wstring WithoutLineEnd(std::wstring s) {
    while (!s.empty() && (s.back() == L'\n' || s.back() == L'\r')) s.pop_back();
    return s;
}

}  // namespace

// --- message files ----------------------------------------------------------------------

bool ReadMessageFile(const std::string& path, std::vector<Message>& messages, std::string& error) {
    bool ok = false;
    std::string text = ReadFile(path, ok);
    if (!ok) {
        error = path + ": cannot read";
        return false;
    }
    std::map<std::string, DWORD> severities{{"Success", 0}, {"Informational", 1}, {"Warning", 2}, {"Error", 3}};
    std::map<std::string, DWORD> facilities{{"System", 0x0FF}, {"Application", 0xFFF}};
    std::set<std::string> languages{"English"};
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    DWORD nextCode = 0, severity = 0, facility = 0;
    Message current;
    bool haveId = false;
    auto fail = [&](const std::string& what) {
        error = path + ":" + std::to_string(number) + ": " + what;
        return false;
    };
    auto trim = [](std::string s) {
        size_t a = s.find_first_not_of(" \t\r");
        size_t b = s.find_last_not_of(" \t\r");
        return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    };
    // "(A=1:SYM B=2)" possibly over several lines: the names with their numbers.
    auto names = [&](std::string value, std::map<std::string, DWORD>* into) -> bool {
        while (value.find(')') == std::string::npos) {
            std::string more;
            if (!std::getline(lines, more)) return fail("')' expected");
            ++number;
            value += " " + more;
        }
        size_t open = value.find('('), close = value.find(')');
        if (open == std::string::npos || close < open) return fail("'(' expected");
        std::istringstream items(value.substr(open + 1, close - open - 1));
        std::string item;
        while (items >> item) {
            size_t eq = item.find('=');
            if (eq == std::string::npos) return fail("bad name " + item);
            std::string n = item.substr(0, eq), v = item.substr(eq + 1);
            v = v.substr(0, v.find(':'));
            if (into) (*into)[n] = static_cast<DWORD>(std::strtoul(v.c_str(), nullptr, 0));
            else languages.insert(n);
        }
        return true;
    };
    while (std::getline(lines, line)) {
        ++number;
        std::string t = trim(line);
        if (t.empty() || t[0] == ';') continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos) return fail("keyword=value expected");
        std::string key = trim(t.substr(0, eq)), value = trim(t.substr(eq + 1));
        if (key == "MessageIdTypedef") {
        } else if (key == "SeverityNames") {
            if (!names(value, &severities)) return false;
        } else if (key == "FacilityNames") {
            if (!names(value, &facilities)) return false;
        } else if (key == "LanguageNames") {
            if (!names(value, nullptr)) return false;
        } else if (key == "MessageId") {
            if (value.empty()) {
                ++nextCode;
            } else {
                char* end = nullptr;
                nextCode = static_cast<DWORD>(std::strtoul(value.c_str(), &end, 0));
                if (*end) return fail("bad MessageId " + value);
            }
            current = Message{};
            haveId = true;
        } else if (key == "Severity") {
            if (!severities.count(value)) return fail("unknown severity " + value);
            severity = severities[value];
        } else if (key == "Facility") {
            if (!facilities.count(value)) return fail("unknown facility " + value);
            facility = facilities[value];
        } else if (key == "SymbolicName") {
            current.symbol = value;
        } else if (key == "Language") {
            if (!haveId) return fail("Language before MessageId");
            if (!languages.count(value)) return fail("unknown language " + value);
            std::vector<std::string> body;
            bool closed = false;
            while (std::getline(lines, line)) {
                ++number;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line == ".") {
                    closed = true;
                    break;
                }
                body.push_back(line);
            }
            if (!closed) return fail("message text without its closing '.'");
            std::string joined;
            for (size_t i = 0; i < body.size(); ++i) joined += (i ? "\r\n" : "") + body[i];
            current.id = severity << 30 | (facility & 0xFFF) << 16 | (nextCode & 0xFFFF);
            current.text = Utf8ToWide(joined);
            for (const auto& m : messages)
                if (m.id == current.id) return fail("message id given twice");
            messages.push_back(current);
            haveId = false;
        } else {
            return fail("unknown keyword " + key);
        }
    }
    return true;
}

// --- scripts ----------------------------------------------------------------------------

bool ReadResourceScript(const std::string& path, const std::vector<std::string>& includeDirs, Script& script,
                        std::string& error) {
    Reader reader(includeDirs);
    if (!reader.Preprocess(path, 0)) {
        error = reader.error;
        return false;
    }
    Parser parser(std::move(reader.tokens));
    if (!parser.Run(script)) {
        error = parser.error;
        return false;
    }
    return true;
}

// --- compiled resources -----------------------------------------------------------------

bool ReadCompiledResources(const std::string& path, CompiledResources& out, std::string& error) {
    bool ok = false;
    std::string file = ReadFile(path, ok);
    if (!ok) {
        error = path + ": cannot read";
        return false;
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(file.data());
    Bytes all(data, file.size());
    size_t at = 0;
    while (at + 8 <= file.size()) {
        size_t start = at;
        DWORD dataSize = 0, headerSize = 0;
        all.Dword(at, dataSize);
        all.Dword(at, headerSize);
        if (headerSize < 8 || start + headerSize + dataSize > file.size()) {
            error = path + ": malformed entry at " + std::to_string(start);
            return false;
        }
        int type = -1, name = -1;
        std::wstring typeName, nameText;
        if (!all.NameOrOrdinal(at, type, typeName) || !all.NameOrOrdinal(at, name, nameText)) {
            error = path + ": malformed header at " + std::to_string(start);
            return false;
        }
        Bytes body(data + start + headerSize, dataSize);
        if (type == 5) {  // RT_DIALOG
            Dialog d;
            d.id = name;
            if (!ReadDialogTemplate(body, dataSize, d)) {
                error = path + ": malformed dialog " + std::to_string(name);
                return false;
            }
            out.dialogs.push_back(std::move(d));
        } else if (type == 6) {  // RT_STRING: blocks of 16
            size_t p = 0;
            for (int i = 0; i < 16; ++i) {
                WORD length = 0;
                if (!body.Word(p, length)) break;
                std::u16string units;
                for (WORD k = 0; k < length; ++k) {
                    WORD w = 0;
                    body.Word(p, w);
                    units += static_cast<char16_t>(w);
                }
                if (length) out.strings[(name - 1) * 16 + i] = Bytes::FromUtf16(units);
            }
        } else if (type == 16) {  // RT_VERSION
            out.hasVersion = true;
            out.version.assign(data + start + headerSize, data + start + headerSize + dataSize);
        } else if (type == 11) {  // RT_MESSAGETABLE
            if (!ReadMessageTable(body, out.messages)) {
                error = path + ": malformed message table";
                return false;
            }
        }
        at = (start + headerSize + dataSize + 3) & ~size_t{3};
    }
    return true;
}

std::vector<std::string> CompareResources(const Script& script, const std::vector<Message>& messages,
                                          const CompiledResources& compiled) {
    std::vector<std::string> out;
    auto hex = [](DWORD v) {
        std::ostringstream s;
        s << "0x" << std::hex << v;
        return s.str();
    };
    std::map<int, const Dialog*> made;
    for (const auto& d : compiled.dialogs) made[d.id] = &d;
    if (script.dialogs.size() != compiled.dialogs.size())
        out.push_back("dialogs: " + std::to_string(script.dialogs.size()) + " read, " +
                      std::to_string(compiled.dialogs.size()) + " compiled");
    for (const auto& d : script.dialogs) {
        std::string at = "dialog " + std::to_string(d.id);
        auto it = made.find(d.id);
        if (it == made.end()) {
            out.push_back(at + ": not compiled");
            continue;
        }
        const Dialog& m = *it->second;
        if (d.style != m.style) out.push_back(at + ": style " + hex(d.style) + " read, " + hex(m.style) + " compiled");
        if (d.exStyle != m.exStyle) out.push_back(at + ": extended style differs");
        if (d.x != m.x || d.y != m.y || d.cx != m.cx || d.cy != m.cy) out.push_back(at + ": rectangle differs");
        if (d.caption != m.caption) out.push_back(at + ": caption differs");
        if (d.fontSize != m.fontSize || d.fontFace != m.fontFace) out.push_back(at + ": font differs");
        if (d.controls.size() != m.controls.size()) {
            out.push_back(at + ": control count differs");
            continue;
        }
        for (size_t i = 0; i < d.controls.size(); ++i) {
            const Control& a = d.controls[i];
            const Control& b = m.controls[i];
            std::string c = at + " control " + std::to_string(a.id);
            if (a.id != b.id) out.push_back(c + ": id " + std::to_string(b.id) + " compiled");
            if (Upper(a.className) != Upper(b.className))
                out.push_back(c + ": class " + Narrow(a.className) + " read, " + Narrow(b.className) + " compiled");
            if (a.text != b.text || a.imageId != b.imageId) out.push_back(c + ": text differs");
            if (a.style != b.style)
                out.push_back(c + ": style " + hex(a.style) + " read, " + hex(b.style) + " compiled");
            if (a.exStyle != b.exStyle) out.push_back(c + ": extended style differs");
            if (a.x != b.x || a.y != b.y || a.cx != b.cx || a.cy != b.cy) out.push_back(c + ": rectangle differs");
        }
    }
    if (script.strings != compiled.strings) out.push_back("string tables differ");
    if (script.hasVersion != compiled.hasVersion) {
        out.push_back("version: only one side has it");
    } else if (script.hasVersion) {
        VersionBlock block;
        if (!ParseVersionResource(compiled.version, block)) {
            out.push_back("version: the compiled block does not parse");
        } else {
            const VersionBlock& r = script.version.block;
            if (r.fileVersion != block.fileVersion) out.push_back("version: FILEVERSION differs");
            if (r.productVersion != block.productVersion) out.push_back("version: PRODUCTVERSION differs");
            if (r.translations != block.translations) out.push_back("version: translations differ");
            if (r.strings != block.strings) out.push_back("version: strings differ");
        }
        const auto* fixed = compiled.version.size() >= 40 + sizeof(VS_FIXEDFILEINFO)
                                ? reinterpret_cast<const std::uint8_t*>(compiled.version.data()) + 40
                                : nullptr;
        if (fixed) {
            VS_FIXEDFILEINFO f{};
            std::memcpy(&f, fixed, sizeof f);
            const Version& v = script.version;
            if (f.dwSignature != VS_FFI_SIGNATURE || f.dwFileFlagsMask != v.fileFlagsMask ||
                f.dwFileFlags != v.fileFlags || f.dwFileOS != v.fileOs || f.dwFileType != v.fileType ||
                f.dwFileSubtype != v.fileSubtype)
                out.push_back("version: fixed fields differ");
        }
    }
    std::map<DWORD, std::wstring> read;
    for (const auto& m : messages) read[m.id] = m.text;
    std::map<DWORD, std::wstring> stored;
    for (const auto& [id, text] : compiled.messages) {
        std::wstring t = text;
        for (size_t p; (p = t.find(L"\r\n")) != std::wstring::npos;) t.replace(p, 2, L"\n");
        stored[id] = WithoutLineEnd(t);
    }
    for (auto& [id, text] : read) {
        for (size_t p; (p = text.find(L"\r\n")) != std::wstring::npos;) text.replace(p, 2, L"\n");
    }
    if (read != stored) out.push_back("message tables differ");
    return out;
}

}  // namespace dwplatform::resources
