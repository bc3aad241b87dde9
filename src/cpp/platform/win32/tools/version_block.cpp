// dw_version_block: writes a version resource block (the Windows
// VS_VERSIONINFO layout) to a file, for embedding in a program at build time.
#include <dwplatform/paths.h>
#include <dwplatform/platform.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

void Usage(std::ostream& out) {
    out << "usage: dw_version_block OUTPUT [--file-version A.B.C.D] [--product-version A.B.C.D]\n"
           "                        [--translation LANG:CODEPAGE]... [--string NAME=VALUE]...\n"
           "Writes a version resource block whose text is UTF-16; arguments are UTF-8.\n"
           "LANG and CODEPAGE are hexadecimal (default 0409:04b0).\n";
}

bool ParseVersion(const std::string& text, std::array<WORD, 4>& out) {
    std::istringstream in(text);
    std::string part;
    size_t i = 0;
    while (std::getline(in, part, '.')) {
        if (i == 4 || part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return false;
        unsigned long v = std::strtoul(part.c_str(), nullptr, 10);
        if (v > 0xFFFF) return false;
        out[i++] = static_cast<WORD>(v);
    }
    return i >= 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
        Usage(std::cout);
        return 0;
    }
    if (argc < 2) {
        Usage(std::cerr);
        return 2;
    }
    dwplatform::VersionBlock block;
    bool customTranslation = false;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) {
            std::cerr << "dw_version_block: " << arg << " needs a value\n";
            return 2;
        }
        std::string value = argv[++i];
        if (arg == "--file-version" || arg == "--product-version") {
            auto& target = arg == "--file-version" ? block.fileVersion : block.productVersion;
            if (!ParseVersion(value, target)) {
                std::cerr << "dw_version_block: bad version '" << value << "'\n";
                return 2;
            }
        } else if (arg == "--translation") {
            size_t colon = value.find(':');
            if (colon == std::string::npos) {
                std::cerr << "dw_version_block: bad translation '" << value << "'\n";
                return 2;
            }
            if (!customTranslation) block.translations.clear();
            customTranslation = true;
            block.translations.emplace_back(
                static_cast<WORD>(std::strtoul(value.substr(0, colon).c_str(), nullptr, 16)),
                static_cast<WORD>(std::strtoul(value.substr(colon + 1).c_str(), nullptr, 16)));
        } else if (arg == "--string") {
            size_t eq = value.find('=');
            if (eq == std::string::npos || eq == 0) {
                std::cerr << "dw_version_block: bad string '" << value << "'\n";
                return 2;
            }
            block.strings.emplace_back(dwplatform::Utf8ToWide(value.substr(0, eq)),
                                       dwplatform::Utf8ToWide(value.substr(eq + 1)));
        } else {
            std::cerr << "dw_version_block: unknown option " << arg << "\n";
            Usage(std::cerr);
            return 2;
        }
    }
    auto bytes = dwplatform::BuildVersionResource(block);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::cerr << "dw_version_block: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
