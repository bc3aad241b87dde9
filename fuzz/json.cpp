// The JSON configuration over hostile text, and lookups of hostile dotted paths in it.
#include <cstddef>
#include <cstdint>
#include <string>

#include <brenhall/JsonConfig.h>

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    dwfuzz::Input in(data, size);
    const std::string path = in.Piece();
    const std::string text(in.Rest());
    brenhall::JsonConfig config;
    if (config.Parse(text)) {
        (void)config.GetNode(path);
        (void)config.GetString(path, "default");
        (void)config.GetString("a.b", "default");
    }
    return 0;
}
