// The IP Helper calls that the process look-up uses, in their Windows shape (tables of
// owner-pid rows written into a caller's buffer, with the needed size reported back), served
// on Linux from /proc: the socket tables of /proc/net and the socket inodes held under
// /proc/<pid>/fd. Also the image path of a process and the machine's interface addresses.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform::win {

inline constexpr uint32_t AF_INET_ = 2;
inline constexpr uint32_t AF_INET6_ = 23;
inline constexpr uint32_t TCP_TABLE_OWNER_PID_CONNECTIONS = 4;
inline constexpr uint32_t UDP_TABLE_OWNER_PID = 1;
inline constexpr uint32_t NO_ERROR_ = 0;
inline constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t MIB_TCP_STATE_ESTAB = 5;

// GetExtendedTcpTable / GetExtendedUdpTable: a 32-bit row count followed by the rows
// (MIB_TCPROW_OWNER_PID, MIB_TCP6ROW_OWNER_PID, MIB_UDPROW_OWNER_PID, MIB_UDP6ROW_OWNER_PID).
// When *size is too small the needed size is stored there and 122 is returned.
using ExtendedTableFunc = std::function<uint32_t(void* table, uint32_t* size, bool order, uint32_t af,
                                                 uint32_t table_class, uint32_t reserved)>;

struct IpHelper {
  ExtendedTableFunc GetExtendedTcpTable;
  ExtendedTableFunc GetExtendedUdpTable;
};

// Loads the library and resolves the two functions.
base::Result<IpHelper> LoadIpHelper();

// The full path of the process's executable (OpenProcess with limited query rights and
// QueryFullProcessImageNameW); a process that cannot be opened gives the system error.
base::Result<std::string> QueryProcessImagePath(uint32_t pid);

// One address of an interface: 4 or 16 bytes.
struct InterfaceAddress {
  std::vector<uint8_t> ip;
};
base::Result<std::vector<InterfaceAddress>> InterfaceAddresses();

}  // namespace platform::win
