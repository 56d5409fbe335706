// The identity of this build and of its service registration.
#pragma once

namespace tov::service {

// Fixed when the program is built; the same text goes to the gateway client, the coordinator
// and the update check.
inline constexpr const char* kVersion = "0.4.22";

inline constexpr const char* kServiceName = "TovNetService";
inline constexpr const char* kDisplayName = "TovNet 网络加速服务";
inline constexpr const char* kDescription = "为 TovNet 客户端提供隧道、路由与网关连接。停掉它加速就断了。";
inline constexpr const char* kEventMessageFile = "%SystemRoot%\\System32\\EventCreate.exe";

}  // namespace tov::service
