// The engine's decisions on a response: its header part (content type, file
// type, or pass without analysis) and, when asked for, the whole page.
#include "engine/EngineLog.h"
#include "engine/EngineText.h"
#include "engine/FilteringEngine.h"

#include <brenhall/Text.h>

#include <easylogging++.h>

namespace {

using enginetext::Cut;

bool LacksHtml(const std::string& contentType) {
    return contentType.find("html") == std::string::npos;
}

}  // namespace

std::string FilteringEngine::ContentVerdictText(const brenhall::ContentVerdict& v) {
    if (!db_) return std::string();
    auto ansi = [](const std::wstring& text) { return brenhall::WStringToString(text, CP_ACP); };
    return "Content weight: " + std::to_string(v.weight) +
           ", ClientWeight: " + std::to_string(v.clientWeight) + ", HeaderPhrasesIds: '" + v.systemHeadIds +
           "', HeaderPhrases: '" + ansi(db_->GetSystemPhrases(v.systemHeadIds)) + "', BodyPhrasesIds: '" +
           v.systemBodyIds + "', BodyPhrases: '" + ansi(db_->GetSystemPhrases(v.systemBodyIds)) + "'" +
           "', ClientHeaderPhrases: '" + ansi(db_->GetClientPhrases(v.clientHeadIds)) + "'" +
           "', ClientBodyPhrases: '" + ansi(db_->GetClientPhrases(v.clientBodyIds)) + "'";
}

ContentPartVerdict FilteringEngine::HTTPRequestReceivedNeedContent(std::int64_t id,
                                                                   const std::string& contentType,
                                                                   const std::string& fileName) {
    ContentPartVerdict verdict;
    WebDecisionCopy copy;
    CopyForDecision(id, copy);
    ConnectionEntry& e = copy.entry;
    const std::int32_t state = copy.haveProcess ? copy.inetAccess : inetstate::INET_BLOCK;
    bool reported = false;

    if (e.isBhHost) {
        e.contentCheckStatus = kContentCheckBhHost;
        verdict.result = AllowContent;
    } else if (!copy.haveProcess) {
        verdict.result = BlockContent;
    } else if (state == inetstate::INET_ALLOW || state == inetstate::INET_STRICT) {
        verdict.result = AllowContent;
    } else if (state == inetstate::INET_CHECK) {
        const brenhall::UrlVerdict type =
            db_ ? db_->CheckContentType(contentType, fileName, copy.categoryStates) : brenhall::UrlVerdict{};
        if (type.state == brenhall::kStateBlock) {
            e.urlVerdict.state = brenhall::kStateBlock;
            e.urlVerdict.category = type.category;
            e.stateCode = static_cast<std::uint16_t>(type.reason);
            verdict.result = BlockContent;
            verdict.body = BuildBlockPage(e, "template_deny", SetBlockPageMacros(e, copy.process, false));
            reported = true;
        } else if (e.urlVerdict.state == brenhall::kStateAllow) {
            e.contentCheckStatus = kContentCheckUrlAllowed;
            verdict.result = AllowContent;
        } else if (LacksHtml(contentType) && !::IsSearchResultJson(e, contentType)) {
            e.contentCheckStatus = kContentCheckNotHtml;
            verdict.result = AllowContent;
        } else if ((e.urlVerdict.flags & 1) && e.isRootPage && e.isVideoSite != 1) {
            e.contentCheckStatus = kContentCheckNoCheckRootPage;
            verdict.result = AllowContent;
        } else if (e.urlVerdict.flags & 2) {
            e.contentCheckStatus = kContentCheckNoCheckDomain;
            verdict.result = AllowContent;
        } else {
            verdict.result = NeedFullContent;
        }
    } else {
        verdict.result = BlockContent;
    }

    if (logEnabled_)
        enginelog::Info(
            log_,
            "HTTPRequestReceivedNeedContent: Id: %v, Url: '%v', ContentType: '%v', ContentFileName: '%v',  "
            "ContentCheckStatus: %v, Result: %v, InetAccess: %v",
            id, Cut(e.fullUrl, 512), contentType, fileName, ContentCheckStatusText(e.contentCheckStatus),
            ContentPartResultText(verdict.result), inetstate::StateName(state));
    StoreConnection(id, e);
    if (reported)
        UrlBlocked(copy.process, e.fullUrl, fileName, e.urlVerdict.category,
                   static_cast<std::int16_t>(e.stateCode));
    return verdict;
}

ResponseVerdict FilteringEngine::HTTPRequestRecv(std::int64_t id, const std::string& contentType,
                                                 const std::string& charset, const char* content,
                                                 std::size_t length) {
    ResponseVerdict verdict;
    if (IsCriticalError()) {
        verdict.allow = false;
        verdict.body = BuildCriticalErrorPage();
        return verdict;
    }
    WebDecisionCopy copy;
    CopyForDecision(id, copy);
    ConnectionEntry& e = copy.entry;
    const std::int32_t state = copy.haveProcess ? copy.inetAccess : inetstate::INET_BLOCK;
    bool checkLine = false;
    bool reported = false;

    if (e.isBhHost) {
        e.contentCheckStatus = kContentCheckBhHost;
        checkLine = true;
    } else if (copy.haveProcess && state == inetstate::INET_CHECK) {
        checkLine = true;
        if (e.urlVerdict.state == brenhall::kStateAllow) {
            e.contentCheckStatus = kContentCheckUrlAllowed;
        } else if (LacksHtml(contentType) && !::IsSearchResultJson(e, contentType)) {
            e.contentCheckStatus = kContentCheckNotHtml;
        } else if ((e.urlVerdict.flags & 1) && e.isRootPage && e.isVideoSite != 1) {
            e.contentCheckStatus = kContentCheckNoCheckRootPage;
        } else if (e.urlVerdict.flags & 2) {
            e.contentCheckStatus = kContentCheckNoCheckDomain;
        } else if (db_) {
            e.contentVerdict = db_->AnalyzeBody(content, length, charset, copy.categoryStates);
            e.contentCheckStatus = kContentCheckChecked;
            verdict.allow = e.contentVerdict.state != brenhall::kStateBlock;
            if (!verdict.allow) {
                e.stateCode = static_cast<std::uint16_t>(e.contentVerdict.reason);
                e.urlVerdict.category = e.contentVerdict.category;
                verdict.body = BuildBlockPage(e, "template_deny", SetBlockPageMacros(e, copy.process, true));
                reported = true;
            }
        }
    } else if (!copy.haveProcess || (state != inetstate::INET_ALLOW && state != inetstate::INET_STRICT)) {
        verdict.allow = false;
    }

    if (logEnabled_) {
        if (!checkLine) {
            enginelog::Info(log_, "HTTPRequestRecv: Id: %v, Url: '%v', Result: IsBlocked: %v, InetAccess: %v",
                            id, Cut(e.fullUrl, 512), !verdict.allow, inetstate::StateName(state));
        } else {
            const bool checked = e.contentCheckStatus == kContentCheckChecked;
            enginelog::Info(
                log_,
                "HTTPRequestRecv: Id: %v, Url: '%v', Result: IsBlocked: %v, StateFlags: %v, "
                "ContentCheckStatus: %v, ContentCheckInfo: %v, ContentType: '%v', Charset : '%v', "
                "DataSize : %v, StateFlagsAsTxt: %v",
                id, Cut(e.fullUrl, 512), !verdict.allow, e.contentVerdict.reason,
                ContentCheckStatusText(e.contentCheckStatus),
                checked ? ContentVerdictText(e.contentVerdict) : std::string(), contentType, charset, length,
                brenhall::UrlReasonText(e.contentVerdict.reason));
        }
    }
    StoreConnection(id, e);
    if (reported)
        UrlBlocked(copy.process, e.fullUrl, e.contentVerdict.title, e.urlVerdict.category,
                   static_cast<std::int16_t>(e.stateCode));
    return verdict;
}
