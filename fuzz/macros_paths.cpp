// Macro expansion in both escape modes and the path wildcard rules over hostile names,
// values, patterns and paths.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "policy/MacroDictionary.h"
#include "policy/PathRules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    dwfuzz::Input in(data, size);
    brenhall::MacroDictionary macros;
    const std::string name = in.Piece();
    const std::string value = in.Piece();
    macros.SetValue(name, value);
    macros.SetValueW("WIDE", dwfuzz::WideFromBytes(in.Piece()));
    const std::string text = in.Piece();
    (void)macros.Expand(text, 0);
    (void)macros.Expand(text, 1);
    (void)macros.ExpandW(dwfuzz::WideFromBytes(text));
    (void)macros.GetValue(name, "d");

    PathRuleList rules;
    for (int i = 0; i < 4 && !in.Empty(); ++i)
        rules.AddPathRule(std::to_string(i), dwfuzz::WideFromBytes(in.Piece()));
    const std::wstring path = dwfuzz::WideFromBytes(in.Rest());
    (void)rules.MatchPathRules(path);
    (void)rules.PathRulesToText();
    std::wstring folder;
    std::wstring file;
    SplitPathParts(path, folder, file);
    return 0;
}
