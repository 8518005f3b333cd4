#include "materials/oci/crafter.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "oci/layout.h"
#include "sigstore/encoding.h"

namespace qb::materials {
namespace {

const char* SignatureProvider(std::string_view artifact_type) {
  if (artifact_type == kCosignSignatureType) return "cosign";
  if (artifact_type == kNotarySignatureType) return "notary";
  return nullptr;
}

std::string JoinDigests(const std::vector<oci::Descriptor>& ds) {
  std::string out;
  for (size_t i = 0; i < ds.size(); ++i) {
    if (i > 0) out += ", ";
    out += ds[i].digest;
  }
  return out;
}

std::string Annotation(const oci::Descriptor& d, const char* key) {
  auto it = d.annotations.find(key);
  return it == d.annotations.end() ? "" : it->second;
}

}  // namespace

bool MayBeContainerImage(std::string_view value) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path whole{std::string(value)};
  auto st = fs::status(whole, ec);
  if (!ec && fs::exists(st)) {
    return fs::is_directory(st) && fs::exists(whole / "oci-layout", ec);
  }
  return true;
}

OCIImageOption WithArtifactTypeValidation(std::string artifact_type) {
  return [t = std::move(artifact_type)](OCIImageOptions& o) { o.artifact_type_validation = t; };
}

OCIImageOption WithRegistryOptions(oci::ParseOptions parse, std::chrono::milliseconds timeout) {
  return [parse = std::move(parse), timeout](OCIImageOptions& o) {
    o.parse = parse;
    o.connect_timeout = std::min(o.connect_timeout, timeout);
    o.request_timeout = timeout;
  };
}

OCIImageCrafter::OCIImageCrafter(CrafterCommon common,
                                 std::shared_ptr<const oci::Keychain> keychain,
                                 const std::vector<OCIImageOption>& opts)
    : common_(std::move(common)), keychain_(std::move(keychain)) {
  for (const auto& o : opts) o(opts_);
  client_ = std::make_unique<oci::Client>(oci::ClientOptions{
      .keychain = keychain_,
      .connect_timeout = opts_.connect_timeout,
      .request_timeout = opts_.request_timeout,
      .logger = common_.logger,
  });
}

std::unique_ptr<OCIImageCrafter> NewOCIImageCrafter(const ContractMaterial& material,
                                                    std::shared_ptr<const oci::Keychain> keychain,
                                                    const base::Logger& logger,
                                                    const std::vector<OCIImageOption>& opts) {
  return std::make_unique<OCIImageCrafter>(CrafterCommon{logger, material}, std::move(keychain),
                                           opts);
}

base::Result<CraftResult> OCIImageCrafter::Craft(const Context&, std::string_view value) {
  const std::string v(value);
  std::string path = v, digest;
  if (auto at = v.rfind('@'); at != std::string::npos) {
    path = v.substr(0, at);
    digest = v.substr(at + 1);
  }
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec) &&
      std::filesystem::exists(std::filesystem::path(path) / "oci-layout", ec)) {
    common_.logger.Debug("detected OCI layout directory", {{"path", path}, {"digest", digest}});
    return CraftFromLayout(path, digest);
  }

  const auto& log = common_.logger;
  log.Debug("retrieving container image digest from remote", {{"name", v}});
  const oci::Reference ref = TRY(oci::Reference::Parse(v, opts_.parse));
  const oci::Fetched fetched = TRY(client_->Get(ref));
  // The digest of an answer that is no manifest names nothing; it is
  // refused instead of being recorded as the image's.
  if (auto m = oci::ParseManifest(fetched.bytes); !m) {
    return base::Fail(base::Wrapf(m.error(), "invalid manifest for {}: {}", ref.String()));
  }
  if (!opts_.artifact_type_validation.empty()) {
    log.Debug("validating artifact type", {{"name", v}, {"want", opts_.artifact_type_validation}});
    const std::string found = oci::ArtifactType(fetched.bytes);
    if (found != opts_.artifact_type_validation) {
      return base::Failf("artifact type {} does not match expected type {}", found,
                         opts_.artifact_type_validation);
    }
  }
  const std::string& image_digest = fetched.descriptor.digest;
  const std::string name = ref.FullName();
  log.Debug("container image resolved", {{"name", name}, {"digest", image_digest}});

  // The signature lookups run on their own threads while this one asks
  // about the latest tag.
  bool latest = false;
  const std::optional<ContainerSignatureInfo> sig =
      CheckForSignature(ref, fetched.descriptor, [&] { latest = IsLatestTag(ref, image_digest); });
  const std::string tag = ref.is_digest() ? "" : ref.tag();
  return Material(name, image_digest, tag, sig, latest);
}

std::optional<ContainerSignatureInfo> OCIImageCrafter::CheckForSignature(
    const oci::Reference& ref, const oci::Descriptor& desc,
    const std::function<void()>& meanwhile) {
  // A one-slot mailbox: the first signature wins, later offers are dropped.
  struct Race {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<ContainerSignatureInfo> found;
    int running = 2;
  } race;
  auto offer = [&race](std::optional<ContainerSignatureInfo> s) {
    std::lock_guard lock(race.mu);
    if (s && !race.found) race.found = std::move(s);
    --race.running;
    race.cv.notify_all();
  };
  // The referrers lookup first: without the referrers API it takes two
  // requests.
  std::jthread by_referrers(
      [&](std::stop_token st) { offer(CheckForSignatureReferrers(ref, desc, st)); });
  std::jthread by_tag([&](std::stop_token st) { offer(CheckForSignatureTag(ref, desc, st)); });
  meanwhile();
  std::optional<ContainerSignatureInfo> result;
  {
    std::unique_lock lock(race.mu);
    race.cv.wait(lock, [&] { return race.found.has_value() || race.running == 0; });
    result = race.found;
  }
  // The slower lookup is stopped and joined here: it never outlives the
  // call, and its answer is dropped.
  by_tag.request_stop();
  by_referrers.request_stop();
  by_tag.join();
  by_referrers.join();
  if (!result) common_.logger.Debug("image signature not found", {{"name", ref.String()}});
  return result;
}

std::optional<ContainerSignatureInfo> OCIImageCrafter::CheckForSignatureTag(
    const oci::Reference& ref, const oci::Descriptor& desc, std::stop_token stop) const {
  std::string hex = desc.digest;
  if (hex.starts_with("sha256:")) hex = hex.substr(7);
  const std::string tag = fmt::format("sha256-{}.sig", hex);
  auto sig_ref = oci::Reference::Parse(ref.FullName() + ":" + tag, opts_.parse);
  if (!sig_ref) {
    common_.logger.Debug("failed to create new tag reference", {{"error", sig_ref.error()}});
    return std::nullopt;
  }
  auto fetched = client_->Get(*sig_ref, stop);
  if (!fetched) return std::nullopt;
  if (auto m = oci::ParseManifest(fetched->bytes); !m) {
    common_.logger.Debug("ignoring a signature tag that is no manifest",
                         {{"name", sig_ref->String()}, {"error", m.error()}});
    return std::nullopt;
  }
  common_.logger.Debug("image signature found", {{"name", sig_ref->String()}});
  return ContainerSignatureInfo{fetched->descriptor.digest, "cosign",
                                sigstore::Base64Encode(fetched->bytes)};
}

std::optional<ContainerSignatureInfo> OCIImageCrafter::CheckForSignatureReferrers(
    const oci::Reference& ref, const oci::Descriptor& desc, std::stop_token stop) const {
  const auto& log = common_.logger;
  auto index_bytes = client_->Referrers(ref, desc.digest, stop);
  if (!index_bytes) {
    if (!stop.stop_requested())
      log.Debug("failed to fetch referrers", {{"error", index_bytes.error()}});
    return std::nullopt;
  }
  auto index = oci::ParseManifest(*index_bytes);
  if (!index) {
    log.Debug("failed to fetch manifest", {{"error", index.error()}});
    return std::nullopt;
  }
  for (const auto& d : index->manifests) {
    const char* provider = SignatureProvider(d.artifact_type);
    if (!provider) continue;
    log.Debug(std::string_view(provider) == std::string_view("cosign")
                  ? "found Cosign signature artifact using referrers API"
                  : "found Notary signature artifact using referrers API",
              {{"digest", d.digest}});
    auto sig_ref = oci::Reference::Parse(ref.FullName() + "@" + d.digest, opts_.parse);
    if (!sig_ref) {
      log.Debug("failed to fetch signature manifest", {{"error", sig_ref.error()}});
      return std::nullopt;
    }
    auto fetched = client_->Get(*sig_ref, stop);
    if (!fetched) {
      if (!stop.stop_requested()) {
        log.Debug("failed to fetch signature manifest", {{"error", fetched.error()}});
      }
      return std::nullopt;
    }
    if (auto m = oci::ParseManifest(fetched->bytes); !m) {
      log.Debug("ignoring a signature that is no manifest",
                {{"digest", d.digest}, {"error", m.error()}});
      return std::nullopt;
    }
    return ContainerSignatureInfo{d.digest, provider, sigstore::Base64Encode(fetched->bytes)};
  }
  return std::nullopt;
}

bool OCIImageCrafter::IsLatestTag(const oci::Reference& ref, const std::string& digest) const {
  const auto& log = common_.logger;
  if (ref.Identifier() == "latest") {
    log.Debug("image has a 'latest' tag", {{"name", ref.String()}});
    return true;
  }
  auto latest = oci::Reference::Parse(ref.FullName() + ":latest", opts_.parse);
  if (!latest) {
    log.Debug("failed to create new tag reference", {{"error", latest.error()}});
    return false;
  }
  auto desc = client_->Head(*latest);
  if (!desc) {
    log.Debug("failed to fetch latest tag or the tag does not exist", {{"error", desc.error()}});
    return false;
  }
  if (desc->digest == digest) {
    log.Debug("image has a 'latest' tag", {{"name", ref.String()}});
    return true;
  }
  log.Debug("image does not have a 'latest' tag", {{"name", ref.String()}});
  return false;
}

base::Result<CraftResult> OCIImageCrafter::CraftFromLayout(const std::string& path,
                                                           const std::string& digest) {
  const auto& log = common_.logger;
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) {
    return base::Fail(base::Wrap("failed to get absolute path", base::Error::New(ec.message())));
  }
  auto layout = oci::Layout::Open(abs);
  if (!layout) return base::Fail(base::Wrap("failed to read OCI layout", layout.error()));
  auto index = layout->Index();
  if (!index) return base::Fail(base::Wrap("failed to read image index", index.error()));
  const auto& manifests = index->manifests;
  if (manifests.empty()) return base::Fail("no manifests found in OCI layout");

  const oci::Descriptor* selected = nullptr;
  if (!digest.empty()) {
    for (const auto& d : manifests) {
      if (d.digest == digest) {
        selected = &d;
        break;
      }
    }
    if (!selected) return base::Failf("digest {} not found in OCI layout", digest);
    log.Debug("selected image by digest", {{"digest", digest}});
  } else if (manifests.size() == 1) {
    selected = &manifests[0];
    log.Debug("using only image in layout");
  } else {
    return base::Failf(
        "OCI layout contains {} images, please specify which one to use with @digest. Available "
        "digests: {}",
        manifests.size(), JoinDigests(manifests));
  }

  std::string ref_name = Annotation(*selected, "org.opencontainers.image.ref.name");
  if (ref_name.empty()) ref_name = Annotation(*selected, "org.opencontainers.image.base.name");
  if (ref_name.empty()) ref_name = "unknown";
  std::string tag;
  if (auto image = Annotation(*selected, "io.containerd.image.name"); !image.empty()) {
    if (auto r = oci::Reference::Parse(image); r && !r->is_digest()) tag = r->tag();
  }
  if (!opts_.artifact_type_validation.empty()) {
    log.Debug("validating artifact type",
              {{"path", path}, {"want", opts_.artifact_type_validation}});
    if (selected->artifact_type != opts_.artifact_type_validation) {
      return base::Failf("artifact type {} does not match expected type {}",
                         selected->artifact_type, opts_.artifact_type_validation);
    }
  }
  log.Debug("OCI layout image resolved", {{"path", path}, {"digest", selected->digest}});

  std::optional<ContainerSignatureInfo> sig;
  for (const auto& d : manifests) {
    if (Annotation(d, "org.opencontainers.image.base.digest") != selected->digest) continue;
    const char* provider = SignatureProvider(d.artifact_type);
    if (!provider) continue;
    log.Debug(std::string_view(provider) == std::string_view("cosign")
                  ? "found Cosign signature artifact in OCI layout"
                  : "found Notary signature artifact in OCI layout",
              {{"digest", d.digest}});
    sig =
        ContainerSignatureInfo{d.digest, provider, sigstore::Base64Encode(oci::DescriptorJson(d))};
    break;
  }
  if (!sig) log.Debug("no signature found in OCI layout", {{"digest", selected->digest}});
  return Material("oci-layout:" + ref_name, selected->digest, tag, sig, std::nullopt);
}

CraftResult OCIImageCrafter::Material(const std::string& name, const std::string& digest,
                                      const std::string& tag,
                                      const std::optional<ContainerSignatureInfo>& sig,
                                      std::optional<bool> has_latest) const {
  CraftResult res;
  auto& m = res.material;
  m.set_material_type(common_.input.type());
  auto* img = m.mutable_container_image();
  img->set_id(common_.input.name());
  img->set_name(name);
  img->set_digest(digest);
  img->set_is_subject(common_.input.output());
  img->set_tag(tag);
  if (sig) {
    img->set_signature_digest(sig->digest);
    img->set_signature_provider(sig->provider);
    img->set_signature(sig->payload);
  }
  if (has_latest) img->mutable_has_latest_tag()->set_value(*has_latest);
  return res;
}

}  // namespace qb::materials
