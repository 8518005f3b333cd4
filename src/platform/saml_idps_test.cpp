/*
 * Takes a provider through its life against the test backend: a refused create, a create from XML,
 * updates, a listing and a delete, followed by a get that must fail. It checks the returned
 * records and also the requests sent, since which metadata source is used and which fields stay
 * unset can only be seen there. The second test needs no backend and checks the JSON of a nearly
 * empty provider.
 */
#include <gtest/gtest.h>

#include "platform/backend_fixture_test.h"
#include "platform/saml_idps.h"

namespace qb::platform {
namespace {

namespace pb = backend::v1;
using testing::kCtx;
const std::string kSAML = "/backend.v1.SAMLIDPService/";

// The certificate text stands on its own indented line, so the value expected below also shows
// that the surrounding white space is removed.
constexpr const char* kMetadata = R"(<?xml version="1.0"?>
<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" entityID="https://idp.example/entity">
  <md:IDPSSODescriptor>
    <md:KeyDescriptor use="signing"><ds:KeyInfo><ds:X509Data><ds:X509Certificate>
      MIIBszCCAV2gAwIBAgIU
    </ds:X509Certificate></ds:X509Data></ds:KeyInfo></md:KeyDescriptor>
    <md:SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect" Location="https://idp.example/sso"/>
  </md:IDPSSODescriptor>
</md:EntityDescriptor>)";

TEST(SAMLIdps, CreateFromMetadataUpdateDelete) {
  testing::Backend b;
  // Taken before the refused create, so the comparison after it proves that a missing metadata
  // source is caught without a backend call.
  size_t before = b.CallCount();
  auto none =
      AdminSAMLIdpCreate(b.opts, {.name = "corp", .email_domains = {"corp.example"}}).Run(kCtx);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "metadata source is required: provide --metadata-url or --metadata-xml-file");
  EXPECT_EQ(b.CallCount(), before);

  auto created = AdminSAMLIdpCreate(b.opts, {.name = "corp",
                                             .email_domains = {"corp.example"},
                                             .metadata_xml = kMetadata,
                                             .sign_requests = true})
                     .Run(kCtx);
  ASSERT_TRUE(created) << created.error().Message();
  ASSERT_TRUE(created->item);
  EXPECT_EQ(created->item->entity_id, "https://idp.example/entity");
  EXPECT_EQ(created->item->sso_url, "https://idp.example/sso");
  EXPECT_EQ(created->item->certificate, "MIIBszCCAV2gAwIBAgIU");
  // A provider that was just created has no update time, and the key is then absent.
  EXPECT_FALSE(ToJson(*created)["item"].contains("updated_at"));

  // Both sources given: the URL alone is sent.
  auto both = AdminSAMLIdpCreate(b.opts, {.name = "other",
                                          .email_domains = {"other.example"},
                                          .metadata_url = "https://idp.example/md",
                                          .metadata_xml = kMetadata})
                  .Run(kCtx);
  ASSERT_TRUE(both) << both.error().Message();
  auto sent = b.Requests<pb::SAMLIDPServiceCreateRequest>(kSAML + "Create").back();
  EXPECT_TRUE(sent.has_metadata_url());
  EXPECT_FALSE(sent.has_metadata_xml());

  auto bare = AdminSAMLIdpUpdate(b.opts, {.id = created->item->id}).Run(kCtx);
  ASSERT_TRUE(bare) << bare.error().Message();
  auto upd = b.Requests<pb::SAMLIDPServiceUpdateRequest>(kSAML + "Update").back();
  // Comparing the serialised bytes covers all fields at once: an update with nothing but an id
  // must add nothing else, and the false replace_email_domains takes up no bytes either.
  pb::SAMLIDPServiceUpdateRequest only_id;
  only_id.set_id(created->item->id);
  EXPECT_EQ(upd.SerializeAsString(), only_id.SerializeAsString());

  // Giving enabled as false must reach the backend as a real value, unlike leaving it out as in
  // the bare update.
  auto off = AdminSAMLIdpUpdate(b.opts, {.id = created->item->id,
                                         .email_domains = {"new.example"},
                                         .replace_email_domains = true,
                                         .enabled = false})
                 .Run(kCtx);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->item->enabled);
  // With replace_email_domains set, the old corp.example is gone instead of standing beside the
  // new domain.
  EXPECT_EQ(*off->item->email_domains, std::vector<std::string>{"new.example"});
  EXPECT_NE(off->item->updated_at, "");

  auto list = AdminSAMLIdpList(b.opts).Run(kCtx);
  ASSERT_TRUE(list);
  // "corp" and "other" remain; the refused create left nothing behind.
  EXPECT_EQ(list->items.size(), 2u);
  ASSERT_TRUE(AdminSAMLIdpDelete(b.opts, created->item->id).Run(kCtx));
  auto gone = AdminSAMLIdpGet(b.opts, created->item->id).Run(kCtx);
  ASSERT_FALSE(gone);
  // The text of the failing step comes first, then the status code.
  EXPECT_TRUE(gone.error().Message().starts_with("get saml idp: not_found"));
}

// Only the id is set, so this pins down the fallbacks: null for the domains, no key for the update
// time, and a null item for an empty result.
TEST(SAMLIdps, ProviderWithoutDomainsShowsNull) {
  pb::SAMLIDPItem i;
  i.set_id("x");
  auto j = ToJson(AdminSAMLIdpItemOf(i));
  EXPECT_TRUE(j["email_domains"].is_null());
  EXPECT_FALSE(j.contains("updated_at"));
  EXPECT_EQ(ToJson(AdminSAMLIdpResult{}).dump(), R"({"item":null})");
}

}  // namespace
}  // namespace qb::platform
