// The control plane's referrer discovery over what the attestation fake
// stored: an attestation pushed to it is a node of kind "ATTESTATION" whose
// references are its materials (kind from their type annotation), paged by
// a cursor; any other digest is not found.
//
//   auto att = fakecp::AttestationFake::Install(*cp, cas.get(), {...});
//   fakecp::InstallReferrer(*cp, att);
#pragma once

#include <memory>

#include "fakecp/attestation_fake.h"
#include "fakecp/fakecp.h"

namespace qb::fakecp {

inline constexpr const char* kDiscoverPrivate = "/controlplane.v1.ReferrerService/DiscoverPrivate";

void InstallReferrer(FakeServer& cp, std::shared_ptr<AttestationFake> attestations);

}  // namespace qb::fakecp
