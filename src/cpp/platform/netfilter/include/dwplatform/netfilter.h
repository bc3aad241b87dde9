// Test-control API of the network-filter stand-in: the results the driver
// calls give, what the service registered, added and posted, and connection
// events raised on threads of the stand-in as the real layer would.
#pragma once

#include <ProtocolFilters.h>
#include <nfapi.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dwplatform::netfilter {

// Results of the next calls; nullopt restores the default (success).
void SetRegisterDriverResult(std::optional<nfapi::NF_STATUS> status);
void SetUnregisterDriverResult(std::optional<nfapi::NF_STATUS> status);
void SetInitResult(std::optional<nfapi::NF_STATUS> status);
// pf_init's result (non-zero is success).
void SetPfInitResult(std::optional<int> result);

struct AddedFilter {
    nfapi::ENDPOINT_ID id = 0;
    int type = 0;
    std::uint32_t flags = 0;
    int target = 0;
    int baseType = 0;
};

struct PostedObject {
    nfapi::ENDPOINT_ID id = 0;
    ProtocolFilters::PF_ObjectType type = ProtocolFilters::OT_NULL;
    std::vector<std::string> streams;  // each stream's bytes
};

struct Record {
    std::vector<std::string> registerCalls;  // driver names, in call order
    std::vector<std::string> unregisterCalls;
    int adjustPrivilegesCalls = 0;
    std::vector<std::string> initCalls;  // driver names given to nf_init
    int nfFreeCalls = 0;
    int pfInitCalls = 0;
    int pfFreeCalls = 0;
    std::wstring pfProgramFolder;
    bool nfInitialised = false;
    bool pfInitialised = false;
    std::vector<nfapi::NF_RULE> rules;  // the driver's list, head first
    std::vector<AddedFilter> filters;
    std::vector<PostedObject> posted;
    std::vector<std::string> rootCertSubjects;
};

// A copy of what was recorded so far.
Record Snapshot();
// Forgets everything and restores the default results; the layer is not initialised afterwards.
void Reset();

// The flag of the first rule of the driver's list that matches, as the driver
// would apply it; nullopt when no rule matches. Addresses are IPv4 in network
// order, ports in host order. A rule of one process holds for that process
// only (held by a pidfd): it goes, from the list too, once the process has
// ended, never reaching a later process given its pid.
std::optional<std::uint32_t> MatchRule(int protocol, std::uint32_t processId, std::uint8_t direction,
                                       std::uint32_t localAddress, std::uint16_t localPort,
                                       std::uint32_t remoteAddress, std::uint16_t remotePort);

// A TCP connection description for IPv4 endpoints (addresses in network
// order, ports in host order).
nfapi::NF_TCP_CONN_INFO MakeTcpConnInfo(std::uint32_t processId, std::uint8_t direction,
                                        std::uint32_t localAddress, std::uint16_t localPort,
                                        std::uint32_t remoteAddress, std::uint16_t remotePort);

// Driver events through the handler given to nf_init, each on a thread of the
// stand-in; they return when the handler has returned. Nothing happens while
// the driver is not initialised (false).
bool RaiseTcpConnectRequest(nfapi::ENDPOINT_ID id, nfapi::NF_TCP_CONN_INFO& info);
bool RaiseTcpConnected(nfapi::ENDPOINT_ID id, nfapi::NF_TCP_CONN_INFO& info);
bool RaiseTcpClosed(nfapi::ENDPOINT_ID id, nfapi::NF_TCP_CONN_INFO& info);
bool RaiseUdpConnectRequest(nfapi::ENDPOINT_ID id, nfapi::NF_UDP_CONN_REQUEST& request);
// Objects through the sink given to pf_init, on a thread of the stand-in.
bool RaiseDataAvailable(nfapi::ENDPOINT_ID id, ProtocolFilters::PFObject* object);
std::optional<ProtocolFilters::PF_DATA_PART_CHECK_RESULT> RaiseDataPartAvailable(
    nfapi::ENDPOINT_ID id, ProtocolFilters::PFObject* object);
// Runs the events at once, one thread each, and waits for all of them.
void RaiseConcurrently(const std::vector<std::function<void()>>& events);

// An object whose streams hold the given bytes.
ProtocolFilters::PFObject* MakeObject(ProtocolFilters::PF_ObjectType type,
                                      const std::vector<std::string>& streams);
std::string ReadStream(ProtocolFilters::PFStream* stream);

}  // namespace dwplatform::netfilter
