// The settings-file container read from hostile bytes: header, version, payload and the
// decrypting reader.
#include <cstddef>
#include <cstdint>
#include <exception>

#include <brenhall/Crypto.h>
#include <brenhall/DvTxtFile.h>

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = dwfuzz::ScratchDir() / "input.dat";
    dwfuzz::WriteFile(path, {reinterpret_cast<const char*>(data), size});
    const std::wstring winPath = dwfuzz::WinPath(path);
    try {
        brenhall::DvTxtFile file(winPath);
        file.Open(true);
        file.ReadHeader();
        (void)file.GetVersion();
        (void)file.GetStoredLength();
        (void)file.Read();
    } catch (const std::exception&) {
        // Refusing a bad file is the expected outcome.
    }
    bool ok = false;
    (void)brenhall::ReadDecryptedFile(winPath, brenhall::GetContainerKey(), ok);
    return 0;
}
