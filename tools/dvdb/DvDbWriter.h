// Writes the rows that a content-filter database receives from outside rather than from
// its own importers: named texts and content-type rules. The operator tool and the test
// fixtures build on it; hash, phrase and regex rows go through DvDbFile's importers.
#pragma once

#include <cstdint>
#include <string>

#include "store/DvDbFile.h"

namespace dvdb {

class DvDbWriter : public brenhall::DvDbFile {
public:
    using DvDbFile::DvDbFile;

    bool SetText(const std::string& name, const std::string& value);
    // categories: 1 to 3 raw category bytes.
    bool AddContentType(std::int32_t id, const std::string& typeId, const std::string& categories);
};

}  // namespace dvdb
