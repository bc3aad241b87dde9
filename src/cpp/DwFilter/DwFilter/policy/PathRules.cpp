#include "policy/PathRules.h"

#include <windows.h>

#include <brenhall/Files.h>
#include <brenhall/Text.h>

namespace {

bool BeginsWith(const std::wstring& text, const std::wstring& start) {
    return text.size() >= start.size() && text.compare(0, start.size(), start) == 0;
}

bool EndsWith(const std::wstring& text, const std::wstring& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool Matches(const PathRule& rule, const std::wstring& d, const std::wstring& n, const std::wstring& p) {
    switch (rule.kind) {
        case 0:
            return n == rule.name;
        case 1:
            return EndsWith(n, rule.name);
        case 2:
            return p == rule.name;
        case 3:
            return d == rule.folder;
        case 4:
            return BeginsWith(d, rule.folder);
        case 5:
            return d == rule.folder && EndsWith(n, rule.name);
        case 6:
            return BeginsWith(d, rule.folder) && EndsWith(n, rule.name);
        case 7:
            return EndsWith(d, rule.folder) && n == rule.name;
        default:
            return false;
    }
}

}  // namespace

void SplitPathParts(const std::wstring& path, std::wstring& folder, std::wstring& name) {
    const std::wstring normalized = brenhall::NormalizePath(path);
    const auto slash = normalized.rfind(L'\\');
    if (slash == std::wstring::npos) {
        folder.clear();
        name = normalized;
        return;
    }
    folder = normalized.substr(0, slash + 1);
    name = normalized.substr(slash + 1);
}

SplitPath MakeSplitPath(std::wstring upper) {
    SplitPath split;
    SplitPathParts(upper, split.folder, split.name);
    split.path = std::move(upper);
    return split;
}

bool PathRuleList::AddPathRule(const std::string& id, const std::wstring& pattern) {
    std::wstring d;
    std::wstring n;
    SplitPathParts(pattern, d, n);
    PathRule rule;
    rule.id = id;
    rule.pattern = pattern;
    if (!d.empty()) {
        if (pattern.find(L"**") == std::wstring::npos) {
            if (pattern.find(L'*') == std::wstring::npos) {
                rule.kind = 2;
                rule.name = pattern;
            } else if (n == L"*") {
                rule.kind = 3;
                rule.folder = d;
            } else if (BeginsWith(n, L"*")) {
                rule.kind = 5;
                rule.folder = d;
                rule.name = n.substr(1);
            } else if (BeginsWith(d, L"*")) {
                rule.kind = 7;
                rule.folder = d.substr(1);
                rule.name = n;
            } else {
                return false;
            }
        } else {
            if (n == L"**") {
                rule.kind = 4;
                rule.folder = d;
            } else if (BeginsWith(n, L"**")) {
                rule.kind = 6;
                rule.folder = d;
                rule.name = n.substr(2);
            } else {
                return false;
            }
        }
    } else {
        const auto star = n.find(L'*');
        if (star != std::wstring::npos) {
            rule.kind = 1;
            rule.name = n.substr(star + 1);
        } else {
            rule.kind = 0;
            rule.name = n;
        }
    }
    rules_.push_back(std::move(rule));
    return true;
}

std::string PathRuleList::MatchPathRules(const std::wstring& path) const {
    if (rules_.empty()) return std::string();
    return MatchPathRules(MakeSplitPath(path));
}

std::string PathRuleList::MatchPathRules(const SplitPath& path) const {
    for (const PathRule& rule : rules_) {
        if (Matches(rule, path.folder, path.name, path.path)) return rule.id;
    }
    return std::string();
}

std::wstring PathRuleList::PathRulesToText() const {
    std::wstring text;
    for (const PathRule& rule : rules_) {
        if (!text.empty()) text += L",";
        text += L"Id: " + brenhall::StringToWString(rule.id, CP_ACP) + L" " + rule.pattern;
    }
    return text;
}
