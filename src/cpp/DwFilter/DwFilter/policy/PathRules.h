// Path wildcard rules: a program named by file name, full path, or folder with "*"
// (files directly in it) or "**" (files anywhere below it), optionally followed by the
// end of a file name. Patterns and paths arrive expanded and upper-cased; comparisons
// are exact.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A path upper-cased and split once, for a program whose traffic is matched against the
// same lists again and again.
struct SplitPath {
    std::wstring path;  // upper-cased
    std::wstring folder;
    std::wstring name;
};
SplitPath MakeSplitPath(std::wstring upper);

struct PathRule {
    std::int32_t kind = 0;  // 0..7, see AddPathRule
    std::string id;         // the filter's id, or "StD" for a desktop item
    std::wstring folder;
    std::wstring name;
    std::wstring pattern;  // as given, for the log
};

class PathRuleList {
public:
    // Appends one rule; false (nothing appended) for a pattern of no known form.
    bool AddPathRule(const std::string& id, const std::wstring& pattern);
    // The id of the first rule that matches, or an empty text.
    std::string MatchPathRules(const std::wstring& path) const;
    std::string MatchPathRules(const SplitPath& path) const;
    // "Id: <id> <pattern>" entries joined by ",".
    std::wstring PathRulesToText() const;

    void Clear() { rules_.clear(); }
    bool Empty() const { return rules_.empty(); }
    std::size_t Size() const { return rules_.size(); }
    const std::vector<PathRule>& Rules() const { return rules_; }

private:
    std::vector<PathRule> rules_;
};

// The folder part (up to and including the last backslash) and the file-name part of a
// path, after normalisation.
void SplitPathParts(const std::wstring& path, std::wstring& folder, std::wstring& name);
