// The records of the BGP session table that the service pushes, and the
// active-peer record. Read and written with the JSON rules of core/json.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace qv {

// Carried, not interpreted: read so that a push is accepted whole.
struct BgpSessionMetaData {
  bool MRTExportEnabled = false;
  bool CommericalUseAllowed = false;  // spelled so on the wire
  bool NotifyIfDown = false;
  bool PeeringOnly = false;
  bool JumboRAM = false;
  bool ZombieSession = false;
  bool TrustedTable = false;
  bool RecordSession = false;
  bool ShallowASPathProcessing = false;
  std::vector<std::vector<uint32_t>> ForbiddenPaths;
  std::string RedirectTo;
  std::string UnpassiveAgent;
  bool RelaySession = false;
  bool RouteServer = false;

  static const json::Fields<BgpSessionMetaData>& jsonFields();
};

// One relayed BGP session.
struct BgpSessionConfig {
  std::string UUID;
  int64_t ASOwner = 0;
  int64_t OurASN = 0;
  int64_t TheirASN = 0;
  std::string OurIP;
  std::string TheirIP;  // the router's address text; matched byte for byte
  BgpSessionMetaData MetaData;
  std::string EncMD5Password;  // TCP MD5 key; a secret, never logged
  std::string MetaDataJsonString;
  std::string Desc;
  bool HotStart = false;

  static const json::Fields<BgpSessionConfig>& jsonFields();
};

// One actively dialled peer (the "BGPNonPassiveSessions" feature text is a
// JSON array of these).
struct UnpassiveSessionInfo {
  uint32_t OurAS = 0;
  uint32_t TheirAS = 0;
  std::string OurIP;
  std::string TheirIP;

  static const json::Fields<UnpassiveSessionInfo>& jsonFields();
};

}  // namespace qv
