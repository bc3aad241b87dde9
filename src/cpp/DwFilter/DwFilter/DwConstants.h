// The product's shared vocabulary: pipe topics, policy, right and setting names,
// kernel-object prefixes, file names, path macros, template variables and
// device-information keys. Take the constant; never spell one of these texts anew.
// Many are not read by the service: the agent and the server use the same texts.
#pragma once

#include <string>

namespace dwconst {

// Topics of the pipe envelope.
inline const std::string kTopicGetDeviceConnected = "GetDeviceConnected";
inline const std::string kTopicDeviceConnected = "DeviceConnected";
inline const std::string kTopicDeviceDisconnected = "DeviceDisconnected";
inline const std::string kTopicCollectionUpdate = "CollectionUpdate";
inline const std::string kTopicWinSessionChanged = "WinSessionChanged";
inline const std::string kTopicUpdateAgentProgress = "UpdateAgentProgress";
inline const std::string kTopicGetDeviceLogsInfo = "GetDeviceLogsInfo";
inline const std::string kTopicDeviceLogsInfo = "DeviceLogsInfo";
inline const std::string kTopicSendDeviceLogs = "SendDeviceLogs";
inline const std::string kTopicRestartAgentReq = "RestartAgentReq";
inline const std::string kTopicDebugRequestResult = "DebugRequestResult";
inline const std::string kTopicGetAgentLog = "GetAgentLog";
inline const std::string kTopicSendAgentLog = "SendAgentLog";
inline const std::string kTopicUnaryRpcRequest = "UnaryRpcRequest";
inline const std::string kTopicGetProxyList = "GetProxyList";
inline const std::string kTopicProxyList = "ProxyList";
inline const std::string kTopicProxyConnected = "ProxyConnected";
inline const std::string kTopicOpenProxyChannel = "OpenProxyChannel";
inline const std::string kTopicProxyChannelOpened = "ProxyChannelOpened";
inline const std::string kTopicPing = "Ping";
inline const std::string kTopicConnectionClosing = "ConnectionClosing";
// The one topic the service sends: a blocked address.
inline const std::string kTopicUrlBlocked = "UrlBlocked";

// Peers.
inline const std::string kPeerAgent = "agent";
inline const std::string kPeerVnc = "vnc";

// Filter policy names in the stored settings.
inline const std::string kPolicyAppAccess = "AppAccess";
inline const std::string kPolicyInetAccess = "InetAccess";
inline const std::string kPolicyDeviceLock = "DeviceLock";
inline const std::string kPolicyInetStrictCategory = "InetStrictCategory";
inline const std::string kPolicyWebCatAccess = "WebCatAccess";
inline const std::string kPolicyWebCatAccessForRole = "WebCatAccessForRole";
inline const std::string kPolicyDefaults = "Defaults";

// Right categories.
inline const std::string kRightCategoryApi = "Api";
inline const std::string kRightCategoryRemote = "Remote";
inline const std::string kRightCategoryDeny = "Deny";

// API rights.
inline const std::string kApiAdmin = "ApiAdmin";
inline const std::string kApiDevices = "ApiDevices";
inline const std::string kApiWebHistory = "ApiWebHistory";
inline const std::string kApiAppHistory = "ApiAppHistory";
inline const std::string kApiFilters = "ApiFilters";
inline const std::string kApiAvailableDeviceGroups = "ApiAvailableDeviceGroups";
inline const std::string kApiDeviceGroupsSelectMode = "ApiDeviceGroupsSelectMode";

// Remote-operation rights (distinct from the policy names of the same text).
inline const std::string kRemoteFileDistribution = "FileDistribution";
inline const std::string kRemoteWakeOnLan = "WakeOnLan";
inline const std::string kRemoteLogoffSession = "LogoffSession";
inline const std::string kRemoteSystemShutdown = "SystemShutdown";
inline const std::string kRemoteAppAccess = "AppAccess";
inline const std::string kRemoteInetAccess = "InetAccess";
inline const std::string kRemoteDeviceLock = "DeviceLock";
inline const std::string kRemoteUserLogon = "UserLogon";
inline const std::string kRemoteProcessList = "ProcessList";
inline const std::string kRemoteServices = "Services";
inline const std::string kRemoteFileManager = "FileManager";
inline const std::string kRemoteScreenshot = "Screenshot";
inline const std::string kRemoteShowMessage = "ShowMessage";
inline const std::string kRemoteTerminateProcess = "TerminateProcess";
inline const std::string kRemoteRemoteDesktop = "RemoteDesktop";
inline const std::string kRemoteStartProcess = "StartProcess";

// Per-user setting names.
inline const std::string kUserWebHistoryFlags = "UserWebHistoryFlags";
inline const std::string kUserAppHistoryFlags = "UserAppHistoryFlags";
inline const std::string kUserAppAccess = "UserAppAccess";
inline const std::string kUserInetAccess = "UserInetAccess";
inline const std::string kUserInetStrictCategory = "UserInetStrictCategory";
inline const std::string kUserHideTrayIcon = "UserHideTrayIcon";
inline const std::string kUserSearchEnginesFlag = "UserSearchEnginesFlag";

// Kernel-object name prefixes; the full name appends a decimal number.
inline const std::string kSignalEventPrefix = "Global\\dw_sigs_";
inline const std::string kEndSessionEventPrefix = "Global\\dw_endsession_";

// File names and suffixes.
inline const std::wstring kSystemDbFileName = L"s.db";
inline const std::wstring kClientDbFileName = L"c.db";
inline const std::string kAgentVerboseFileName = "verbose-dwagent.cfg";
inline const std::string kFilterVerboseFileName = "verbose-dwfilter.cfg";
inline const std::string kAgentLogFileName = "agent.log";
inline const std::string kFilterLogFileName = "filter.log";
inline const std::wstring kPendingUpdateSuffix = L".~upd";
inline const std::wstring kUndoUpdateSuffix = L".~upd_und";
inline const std::wstring kLzSuffix = L".lz";
inline const std::wstring kLcSuffix = L".lc";
inline const std::string kAtuName = "atu";
inline const std::string kAppTl1Name = "AppTL1";

// Path macros, each replaced by a folder.
inline const std::string kMacroAppDataDir = "{APP_DATADIR}";
inline const std::string kMacroAppDir = "{APP_DIR}";
inline const std::string kMacroCommonAppDataDir = "{CMNAPPDATA_DIR}";
inline const std::string kMacroDbDir = "{DB_DIR}";
inline const std::wstring kMacroDesktopDir = L"{DESKTOP_DIR}";
inline const std::wstring kMacroDocumentsDir = L"{DOCUMENTS_DIR}";
inline const std::wstring kMacroDownloadDir = L"{DOWNLOAD_DIR}";
inline const std::string kMacroLogsDir = "{LOGS_DIR}";
inline const std::string kMacroProgramFilesDir = "{PF_DIR}";
inline const std::string kMacroProgramFiles86Dir = "{PF86_DIR}";
inline const std::string kMacroProfilesDir = "{PROFILES_DIR}";
inline const std::wstring kMacroUserProfileDir = L"{USERPROFILE_DIR}";
inline const std::string kMacroSystemDir = "{SYS_DIR}";
inline const std::string kMacroWindowsDir = "{WIN_DIR}";
inline const std::string kMacroCrlf = "{CRLF}";

// Variables of the engine's macro dictionary.
inline const std::string kVarClientDbVersion = "DV_CDBVER";
inline const std::string kVarClientDbSchema = "DV_CDBSCH";
inline const std::string kVarCustomerId = "DV_CID";
inline const std::string kVarBodyPhrasesIds = "DV_DBPHRASESIDS";
inline const std::string kVarCategoryNo = "DV_DCATEGORYNO";
inline const std::string kVarHeaderPhrasesIds = "DV_DHPHRASESIDS";
inline const std::string kVarStateFlags = "DV_DSTATEFLAGS";
inline const std::string kVarTimestamp = "DV_DTIMESTAMP";
inline const std::string kVarUrl = "DV_DURL";
inline const std::string kVarUserDomain = "DV_DUSERDOMAIN";
inline const std::string kVarUserName = "DV_DUSERNAME";
inline const std::string kVarWeight = "DV_DWEIGHT";
inline const std::string kVarSystemDbVersion = "DV_SDBVER";
inline const std::string kVarSystemDbSchema = "DV_SDBSCH";
inline const std::string kVarDeviceId = "DV_DID";
inline const std::string kVarVersion = "DV_VERSION";
inline const std::string kVarFilterVersion = "DV_FILTERVERSION";
inline const std::string kVarWinIs64Bit = "WIN_IS64BIT";
inline const std::string kVarWinOsName = "WIN_OSNAME";

// Device template macros.
inline const std::string kDeviceMacroIp = "{IP}";
inline const std::string kDeviceMacroMac = "{MAC}";
inline const std::string kDeviceMacroMacs = "{MACS}";
inline const std::string kDeviceMacroName = "{NAME}";

// Device-information keys.
inline const std::string kDeviceInfoInterfaceCount = "intecnt";
inline const std::string kDeviceInfoInterfaceMac = "intemac";
inline const std::string kDeviceInfoInterfaceIp = "inteip";
inline const std::string kDeviceInfoWinInstallDate = "wininstalldate";
inline const std::string kDeviceInfoWinBootUp = "winbootup";
inline const std::string kDeviceInfoWinOs = "winos";
inline const std::string kDeviceInfoIs64Bit = "is64bit";
inline const std::string kDeviceInfoWinMajorVer = "winmajorver";
inline const std::string kDeviceInfoWinMinorVer = "winminorver";
inline const std::string kDeviceInfoWinProduct = "winproduct";
inline const std::string kDeviceInfoWinPlatformId = "winplatformid";
inline const std::string kDeviceInfoWinSpMajor = "winspmajor";
inline const std::string kDeviceInfoWinSpMinor = "winspminor";
inline const std::string kDeviceInfoCompName = "compname";
inline const std::string kDeviceInfoUserStationName = "userstationname";
inline const std::string kDeviceInfoInstallerVer = "installerver";

// Other texts.
inline const std::wstring kOutboundPipeName = L"dwfilter-outp";
inline const std::string kLanguageEn = "en";
inline const std::string kDeviceLockedMsg = "DeviceLockedMsg";
inline const std::string kShowMsgDlgTitle = "ShowMsgDlgTitle";
inline const std::string kShowMsgDlgConfirmMsg = "ShowMsgDlgConfirmMsg";
inline const std::string kShowMsgDlgConfirmTxt = "ShowMsgDlgConfirmTxt";

}  // namespace dwconst
