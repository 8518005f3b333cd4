// Products and product versions: create, describe, list, update and delete
// them, named by the user and found by exact name (the lookups of
// options.h). Each action stores its arguments; Run makes the calls.
//
//   platform::ProductCreate create(opts, "shop", "the web shop");
//   platform::ProductDescribeResult r = TRY(create.Run(ctx));
//   base::Json j = platform::ToJson(r);   // {"product": {"id": ..., "name": "shop", ...}}
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backend/v1/products.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/options.h"

namespace qb::platform {

struct FrameworkItem {
  std::string id, name;
  bool not_applicable = false;
};

struct ProductProjectItem {
  std::string project_id, project_name;
  std::string version_name;  // empty: none
  bool track_latest = false;
};

struct ProductVersionItem {
  std::string id, name, description;
  std::string status;  // "prerelease", "released" or "unknown"
  std::vector<ProductProjectItem> projects;
  std::vector<FrameworkItem> frameworks;
  std::string created_at, updated_at, released_at;  // table text
};

struct ProductDetailItem {
  std::string id, name, description;
  std::optional<ProductVersionItem> latest_version;
  std::string created_at, updated_at;
};

struct ProductDescribeResult {
  std::optional<ProductDetailItem> product;
};
struct ProductListResult {
  std::vector<ProductDetailItem> products;
  std::optional<PaginationInfo> pagination;
};
struct ProductDeleteResult {
  bool success = false;
};
struct ProductVersionDescribeResult {
  std::optional<ProductVersionItem> version;
};
struct ProductVersionListResult {
  std::vector<ProductVersionItem> versions;
  std::optional<PaginationInfo> pagination;
};

base::Json ToJson(const FrameworkItem& v);
base::Json ToJson(const ProductProjectItem& v);
base::Json ToJson(const ProductVersionItem& v);
base::Json ToJson(const ProductDetailItem& v);
base::Json ToJson(const ProductDescribeResult& v);
base::Json ToJson(const ProductListResult& v);
base::Json ToJson(const ProductDeleteResult& v);
base::Json ToJson(const ProductVersionDescribeResult& v);
base::Json ToJson(const ProductVersionListResult& v);

// Absent messages give absent items.
std::optional<ProductDetailItem> ProductDetailOf(const backend::v1::Product* p);
std::optional<ProductVersionItem> ProductVersionOf(const backend::v1::ProductVersion* v);
FrameworkItem FrameworkItemOf(const backend::v1::Framework& f);
// "prerelease" (1), "released" (2), else "unknown".
std::string VersionStatusText(int status);
// The attachments a version's projects give back: pinned to their version
// unless tracking the latest one.
std::vector<backend::v1::ProjectProductAttachment> AttachmentsOf(
    const backend::v1::ProductVersion& v);

class ProductCreate {
 public:
  ProductCreate(const ActionOpts& cfg, std::string name, std::string description)
      : cfg_(cfg), name_(std::move(name)), description_(std::move(description)) {}
  base::Result<ProductDescribeResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string name_, description_;
};

class ProductDelete {
 public:
  ProductDelete(const ActionOpts& cfg, std::string name) : cfg_(cfg), name_(std::move(name)) {}
  base::Result<ProductDeleteResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string name_;
};

class ProductDescribe {
 public:
  ProductDescribe(const ActionOpts& cfg, std::string name) : cfg_(cfg), name_(std::move(name)) {}
  base::Result<ProductDescribeResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string name_;
};

class ProductList {
 public:
  ProductList(const ActionOpts& cfg, std::optional<std::string> name_filter)
      : cfg_(cfg), name_filter_(std::move(name_filter)) {}
  base::Result<ProductListResult> Run(const base::Context& ctx, int32_t page,
                                      int32_t page_size) const;

 private:
  ActionOpts cfg_;
  std::optional<std::string> name_filter_;
};

class ProductUpdate {
 public:
  ProductUpdate(const ActionOpts& cfg, std::string name, std::optional<std::string> new_name,
                std::optional<std::string> new_description)
      : cfg_(cfg),
        name_(std::move(name)),
        new_name_(std::move(new_name)),
        new_description_(std::move(new_description)) {}
  base::Result<ProductDescribeResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string name_;
  std::optional<std::string> new_name_, new_description_;
};

class ProductVersionCreate {
 public:
  // `source_version` empty: a version without projects and frameworks.
  ProductVersionCreate(const ActionOpts& cfg, std::string product, std::string version,
                       std::string description, std::string source_version)
      : cfg_(cfg),
        product_(std::move(product)),
        version_(std::move(version)),
        description_(std::move(description)),
        source_version_(std::move(source_version)) {}
  base::Result<ProductVersionDescribeResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string product_, version_, description_, source_version_;
};

// Logs "product version deleted successfully" (product, version) at info.
class ProductVersionDelete {
 public:
  ProductVersionDelete(const ActionOpts& cfg, std::string product, std::string version)
      : cfg_(cfg), product_(std::move(product)), version_(std::move(version)) {}
  base::Status Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string product_, version_;
};

class ProductVersionDescribe {
 public:
  ProductVersionDescribe(const ActionOpts& cfg, std::string product, std::string version)
      : cfg_(cfg), product_(std::move(product)), version_(std::move(version)) {}
  base::Result<ProductVersionDescribeResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string product_, version_;
};

class ProductVersionList {
 public:
  ProductVersionList(const ActionOpts& cfg, std::string product)
      : cfg_(cfg), product_(std::move(product)) {}
  base::Result<ProductVersionListResult> Run(const base::Context& ctx, int32_t page,
                                             int32_t page_size) const;

 private:
  ActionOpts cfg_;
  std::string product_;
};

// Sends the version's projects and frameworks back as they are, with the
// changes given; concurrent edits of one version are last-writer-wins.
class ProductVersionUpdate {
 public:
  ProductVersionUpdate(const ActionOpts& cfg, std::string product, std::string version,
                       std::optional<std::string> new_name,
                       std::optional<std::string> new_description, std::optional<bool> released)
      : cfg_(cfg),
        product_(std::move(product)),
        version_(std::move(version)),
        new_name_(std::move(new_name)),
        new_description_(std::move(new_description)),
        released_(released) {}
  base::Result<ProductVersionDescribeResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string product_, version_;
  std::optional<std::string> new_name_, new_description_;
  std::optional<bool> released_;
};

}  // namespace qb::platform
