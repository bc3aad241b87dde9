// Report of a blocked address to the user's session: a history-log record in
// a "UrlBlocked" envelope on the outbound session pipe.
#include "engine/EngineLog.h"
#include "engine/FilteringEngine.h"
#include "pipe/NamedPipeOutboundServer.h"

#include "log_items.pb.h"
#include <brenhall/Text.h>

namespace {

constexpr std::size_t kRecordTextLimit = 512;
// The page analysis keeps this much of a title; a record never reads further.
static_assert(brenhall::kTitleBytesKept >= kRecordTextLimit + 3);

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not one; *subpart
// gets the length of its longest valid start (what one U+FFFD replaces).
std::size_t SequenceLength(const std::string& text, std::size_t i, std::size_t* subpart) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    *subpart = 1;
    if (lead < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= text.size()) return 0;
        unsigned char b = byte(i + k);
        if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return 0;
        *subpart = k + 1;
    }
    return length;
}

}  // namespace

// Page titles arrive in any charset and addresses as raw bytes, while the record's
// fields are proto3 strings: a reader rejects the whole record when one is not
// UTF-8. So invalid sequences become U+FFFD and the cut never splits a character.
std::string FilteringEngine::RecordText(const std::string& text) {
    static const std::string kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(std::min(text.size(), kRecordTextLimit));
    for (std::size_t i = 0; i < text.size();) {
        std::size_t subpart = 1;
        std::size_t length = SequenceLength(text, i, &subpart);
        const std::size_t add = length ? length : kReplacement.size();
        if (out.size() + add > kRecordTextLimit) break;
        if (length)
            out.append(text, i, length);
        else
            out += kReplacement;
        i += length ? length : subpart;
    }
    return out;
}

bool FilteringEngine::IsInHistoryLogExclusions(const std::string& address) {
    // Kept with the store's tables: a block costs no query.
    return db_ && db_->IsInHistoryLogExclusions(address);
}

void FilteringEngine::UrlBlocked(ProcessEntry process, const std::string& fullUrl, const std::string& title,
                                 std::uint8_t category, std::int16_t stateFlags) {
    // Only the log line depends on it: the record is sent in either case.
    if (IsInHistoryLogExclusions(fullUrl) && logEnabled_)
        enginelog::Info(log_, "UrlBlocked. Url: %v IsInHistoryLogExclusions", fullUrl);

    dwpb::WebHistoryLogItem record;
    record.set_pid(process.pid);
    record.set_url(RecordText(fullUrl));
    record.set_title(RecordText(title));
    record.set_item_flags(2);  // URL_BLOCKED
    record.set_state_flags(static_cast<std::uint32_t>(static_cast<std::int32_t>(stateFlags)));
    record.set_category_id(std::to_string(static_cast<unsigned>(category)));
    if (process.settings) {
        // A reload rewrites the shared settings in place under the engine lock.
        brenhall::CriticalSectionLocker locker(&lock_);
        record.set_role_id(process.settings->roleId);
    }
    if (pipeServer_) pipeServer_->WriteMessage(process.sessionId, record);
}
