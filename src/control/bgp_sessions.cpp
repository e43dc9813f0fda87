/*
 * Ties the JSON keys of three session records to the struct members that hold them. Each table is
 * a function-local static, built on the first call and returned by reference from then on, so
 * callers share one copy and C++ guards its first construction against concurrent calls.
 */
#include "control/bgp_sessions.hpp"

namespace qv {

const json::Fields<BgpSessionMetaData>& BgpSessionMetaData::jsonFields() {
  using M = BgpSessionMetaData;
  static const json::Fields<M> f{
      {"MRTExportEnabled", &M::MRTExportEnabled},
      {"CommericalUseAllowed", &M::CommericalUseAllowed},
      {"NotifyIfDown", &M::NotifyIfDown},
      {"PeeringOnly", &M::PeeringOnly},
      {"JumboRAM", &M::JumboRAM},
      {"ZombieSession", &M::ZombieSession},
      {"TrustedTable", &M::TrustedTable},
      {"RecordSession", &M::RecordSession},
      {"ShallowASPathProcessing", &M::ShallowASPathProcessing},
      {"ForbiddenPaths", &M::ForbiddenPaths},
      {"RedirectTo", &M::RedirectTo},
      {"UnpassiveAgent", &M::UnpassiveAgent},
      {"RelaySession", &M::RelaySession},
      {"RouteServer", &M::RouteServer},
  };
  return f;
}

const json::Fields<BgpSessionConfig>& BgpSessionConfig::jsonFields() {
  using C = BgpSessionConfig;
  // MetaData is a nested record with a table of its own, while MetaDataJsonString is a separate
  // plain string; neither entry fills the other.
  static const json::Fields<C> f{
      {"UUID", &C::UUID},
      {"ASOwner", &C::ASOwner},
      {"OurASN", &C::OurASN},
      {"TheirASN", &C::TheirASN},
      {"OurIP", &C::OurIP},
      {"TheirIP", &C::TheirIP},
      {"MetaData", &C::MetaData},
      {"EncMD5Password", &C::EncMD5Password},
      {"MetaDataJsonString", &C::MetaDataJsonString},
      {"Desc", &C::Desc},
      {"HotStart", &C::HotStart},
  };
  return f;
}

const json::Fields<UnpassiveSessionInfo>& UnpassiveSessionInfo::jsonFields() {
  using U = UnpassiveSessionInfo;
  // The keys here end in AS, not ASN as in BgpSessionConfig, so one record's JSON does not fit the
  // other.
  static const json::Fields<U> f{
      {"OurAS", &U::OurAS},
      {"TheirAS", &U::TheirAS},
      {"OurIP", &U::OurIP},
      {"TheirIP", &U::TheirIP},
  };
  return f;
}

}  // namespace qv
