// Block pages: the database templates filled with the facts of one block, and
// the built-in critical-error page.
#include "engine/FilteringEngine.h"

#include "DwConstants.h"

#include <brenhall/Text.h>

#include <dw_web_settings.h>

#include <array>
#include <chrono>

namespace {

const std::string kCriticalErrorMacro = "{CRITICAL_ERROR}";

std::string CriticalErrorPageTemplate() {
    return std::string(
               "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
               "\"http://www.w3.org/TR/html4/loose.dtd\">\n"
               "<html>\n<head>\n<meta http-equiv=\"Content-Type\" content=\"text/html;charset=UTF-8\">\n"
               "<style>body,div,p,a,input,li,ul,h1,h2,td {font-family: Arial;font-size: 16px;}p {text-align: "
               "justify;}body {padding: 100px;background-color: white;} td {text-align: left;}</style>\n"
               "<title>B\xc5\x82\xc4\x85"
               "d krytyczny DravikWEB</title>\n</head>\n<body>\n"
               "<div style=\"width: 600px; margin: auto;\">\n<table width=\"600\"><tr><td>\n"
               "<table cellpadding=\"0\" cellspacing=\"0\"><tr>\n"
               "<td align=\"left\" valign=\"top\"><img src=\"data:image/gif;base64,") +
           dw_web_settings::kCriticalErrorGifBase64 +
           "\" width=\"100\" height=\"115\" alt=\"\"></td>\n"
           "<td>&nbsp;&nbsp;</td>\n"
           "<td align=\"left\" valign=\"middle\">\n"
           "<div style=\"font-size: 22px; font-weight: bold; color: #333333;\">B\xc5\x82\xc4\x85"
           "d krytyczny "
           "DravikWEB :(</div>\n"
           "<p style=\"font-weight: bold; color: #333333;\">DravikWEB wy\xc5\x9bwietli\xc5\x82 t\xc4\x99 "
           "stron\xc4\x99 "
           "poniewa\xc5\xbc wyst\xc4\x85pi\xc5\x82 b\xc5\x82\xc4\x85"
           "d krytyczny. Dalsza praca z Internetem mo\xc5\xbc"
           "e nie by\xc4\x87 mo\xc5\xbcliwa.</p>\n"
           "<p>Aby uzyska\xc4\x87 pomoc w usuni\xc4\x99"
           "ciu tego b\xc5\x82\xc4\x99"
           "du - skontaktuj si\xc4\x99 "
           "z&nbsp;pomoc\xc4\x85 techniczn\xc4\x85 firmy Brenhall.</p>\n"
           "<p>Numer telefonu: <ul><li>" +
           dw_web_settings::kSupportPhone +
           "</li></ul>Aktualne numery telefon\xc3\xb3w znajdziesz na stronie <a href=\"" +
           dw_web_settings::kProductWebsite + "\">" + dw_web_settings::kProductWebsite +
           "</a></p>\n"
           "<p>Komunikat b\xc5\x82\xc4\x99"
           "du: " +
           kCriticalErrorMacro +
           "</p>\n"
           "</td>\n</tr></table>\n</td></tr></table>\n</div>\n</body>\n</html>\n";
}

}  // namespace

BlockPageValues FilteringEngine::SetBlockPageMacros(const ConnectionEntry& entry, const ProcessEntry& process,
                                                    bool contentBlock) const {
    // Taken from this request's own copies; the content values only where the
    // content was what blocked it.
    auto ansi = [](const std::wstring& text) { return brenhall::WStringToString(text, CP_ACP); };
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    BlockPageValues values;
    values[dwconst::kVarUrl] = entry.fullUrl;
    values[dwconst::kVarUserName] = ansi(process.user);
    values[dwconst::kVarUserDomain] = ansi(process.domain);
    values[dwconst::kVarCategoryNo] = std::to_string(entry.urlVerdict.category);
    values[dwconst::kVarStateFlags] = std::to_string(static_cast<std::int16_t>(entry.stateCode));
    values[dwconst::kVarTimestamp] = std::to_string(static_cast<std::int64_t>(now));
    values[dwconst::kVarWeight] = contentBlock ? std::to_string(entry.contentVerdict.weight) : "0";
    values[dwconst::kVarHeaderPhrasesIds] = contentBlock ? entry.contentVerdict.systemHeadIds : std::string();
    values[dwconst::kVarBodyPhrasesIds] = contentBlock ? entry.contentVerdict.systemBodyIds : std::string();
    return values;
}

std::string FilteringEngine::ExpandPage(const std::string& text, const BlockPageValues& values) {
    // The request's values go in last and in one pass, escaped: nothing they
    // carry is taken for a name and expanded again. The rest of the text is
    // expanded with the engine's dictionary as before.
    std::string out;
    std::string literal;
    // Only where a value's name can start is the list of names looked at.
    std::array<bool, 256> starts{};
    for (const auto& item : values)
        if (!item.first.empty()) starts[static_cast<unsigned char>(item.first[0])] = true;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (!starts[static_cast<unsigned char>(text[pos])]) {
            literal += text[pos++];
            continue;
        }
        const std::pair<const std::string, std::string>* match = nullptr;
        for (const auto& item : values)
            if (!item.first.empty() && text.compare(pos, item.first.size(), item.first) == 0 &&
                (!match || item.first.size() > match->first.size()))
                match = &item;
        if (!match) {
            literal += text[pos++];
            continue;
        }
        if (!literal.empty()) out += macros_.Expand(literal, 0);
        literal.clear();
        out += HtmlEscape(match->second);
        pos += match->first.size();
    }
    out += macros_.Expand(literal, 0);
    return out;
}

std::string FilteringEngine::BuildBlockPage(const ConnectionEntry& entry, const std::string& templateName,
                                            const BlockPageValues& values) {
    brenhall::CriticalSectionLocker locker(&lock_);
    // Kept with the store's tables: no query per block.
    std::string text = db_ ? db_->GetBlockTemplate(templateName) : std::string();
    if (text.empty()) return text;
    // Before the values go in, so that the blocked address keeps its own scheme.
    if (entry.isSsl) brenhall::ReplaceAll(text, "http://", "https://");
    return ExpandPage(text, values);
}

std::string FilteringEngine::BuildCriticalErrorPage() {
    brenhall::CriticalSectionLocker locker(&lock_);
    // The page is UTF-8: the description goes in as UTF-8 too.
    return ExpandPage(CriticalErrorPageTemplate(),
                      {{kCriticalErrorMacro, brenhall::WStringToString(criticalErrorText_, CP_UTF8)}});
}
