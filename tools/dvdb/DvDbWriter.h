// Writes rows into a content-filter database in the stored encodings, from the import
// text formats (header line first). Stands in for the database's own importers until
// they exist; the operator tool and the test fixtures build on it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "DvDbFile.h"

namespace dvdb {

// A format error in an import text; the message names the line.
class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class DvDbWriter : public brenhall::DvDbFile {
public:
    using DvDbFile::DvDbFile;

    // Hash lines: 40 key characters, two flag digits, 2 to 6 category digits.
    bool ImportHashText(const std::string& text);
    // Phrase lines: number TAB phrase TAB wh TAB wb TAB category.
    bool ImportPhrasesText(const std::wstring& text);
    // Regex lines: number TAB expression TAB category digits.
    bool ImportRegexText(const std::wstring& text);

    bool SetText(const std::string& name, const std::string& value);
    // categories: 1 to 3 raw category bytes.
    bool AddContentType(std::int32_t id, const std::string& typeId, const std::string& categories);
};

}  // namespace dvdb
