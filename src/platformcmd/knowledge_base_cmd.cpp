// `knowledge-base`: upload files as items of a kind on a target, list,
// describe and delete the items, and download the file of an upload.
#include <fmt/format.h>

#include <ctime>

#include "base/gotext.h"
#include "platform/knowledge_base.h"
#include "platform/knowledge_base_download.h"
#include "platform/knowledge_base_upload.h"
#include "platformcmd/cell.h"
#include "platformcmd/commands.h"
#include "platformcmd/output.h"

namespace qb::platformcmd {

namespace {

using platform::KnowledgeBaseDescribeResult;
using platform::KnowledgeBaseItemResult;
using platform::KnowledgeBaseListResult;
using platform::KnowledgeBaseUploadResult;

constexpr const char* kKnowledgeBaseExampleID = "4a9f6c3e-2b1d-4e8f-9a7c-5d3b2e1f0a6b";
constexpr const char* kExampleDigest =
    "sha256:1b4f0e9851971998e732078544c96b36c3d01cedf7caa332359d6f1d83567014";

std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

// "2026-12-18 04:05:06 CET": the local time with seconds.
std::string KBTime(const std::optional<base::TimePoint>& t) {
  if (!t) return "-";
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t));
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[64];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &local) == 0) return "-";
  return buf;
}

std::string StatusCell(const std::optional<KnowledgeBaseUploadResult>& u) {
  if (!u) return "-";
  std::string out = Cell(u->status);
  if (!u->status_reason.empty()) out += ": " + Cell(u->status_reason);
  return out;
}

std::string ItemStatusCell(const KnowledgeBaseItemResult& i) {
  std::string out = StatusCell(i.latest_upload);
  if (i.ready_upload && (!i.latest_upload || i.ready_upload->id != i.latest_upload->id))
    out += ". Features use the upload of " + KBTime(i.ready_upload->created_at);
  return out;
}

std::string TargetTypeCell(const KnowledgeBaseItemResult& i) {
  return i.target ? OrDash(Cell(i.target->type)) : "-";
}
std::string KnowledgeBaseTargetCell(const KnowledgeBaseItemResult& i) {
  if (!i.target) return "-";
  return Cell(i.target->name.empty() ? i.target->id : i.target->name);
}

base::Status PrintItem(const std::optional<KnowledgeBaseItemResult>& item) {
  if (!item) {
    frame::Stdout() << "Knowledge base item not found\n";
    return base::Ok();
  }
  const auto& i = *item;
  auto t = NewTable();
  t->SetTitle("Knowledge base item");
  t->AppendRow({"ID", Cell(i.id)});
  t->AppendRow({"Name", Cell(i.name)});
  t->AppendRow({"Kind", Cell(i.kind)});
  t->AppendRow({"Target type", TargetTypeCell(i)});
  t->AppendRow({"Target", KnowledgeBaseTargetCell(i)});
  t->AppendRow({"Status", ItemStatusCell(i)});
  if (i.latest_upload) t->AppendRow({"Digest", Cell(i.latest_upload->digest)});
  if (i.representation_stale) {
    std::string old = i.representation_stale_reason.empty()
                          ? "old"
                          : "old: " + Cell(i.representation_stale_reason);
    t->AppendRow({"Representation", old + ". Upload the file again to process it again"});
  }
  t->Render();
  return base::Ok();
}

base::Status PrintList(const KnowledgeBaseListResult& r) {
  if (r.items.empty()) {
    if (r.pagination && r.pagination->total_count > 0) {
      frame::Stdout() << fmt::format("No knowledge base items on page {} of {} (Total: {} items)\n",
                                     r.pagination->page, r.pagination->total_pages,
                                     r.pagination->total_count);
    } else {
      frame::Stdout() << "No knowledge base items found\n";
    }
    return base::Ok();
  }
  auto t = NewTable();
  t->AppendHeader({"ID", "Name", "Kind", "Target type", "Target", "Status"});
  for (const auto& i : r.items) {
    std::string status = ItemStatusCell(i);
    if (i.representation_stale) status += " (old)";
    t->AppendRow({Cell(i.id), Cell(i.name), Cell(i.kind), TargetTypeCell(i),
                  KnowledgeBaseTargetCell(i), status});
  }
  t->Render();
  PrintPageFooter(r.pagination, "items");
  return base::Ok();
}

base::Status PrintDescribe(const KnowledgeBaseDescribeResult& r) {
  TRY(PrintItem(r.item));
  auto t = NewTable();
  t->SetTitle("Uploads");
  t->AppendHeader({"Uploaded", "Digest", "Status", "Features", "Size", "Media type", "Processed"});
  for (const auto& u : r.uploads) {
    t->AppendRow({KBTime(u.created_at), Cell(u.digest), StatusCell(u),
                  u.in_use     ? "in use"
                  : u.replaced ? "replaced"
                               : "",
                  std::to_string(u.size_bytes), Cell(u.media_type), KBTime(u.processed_at)});
  }
  t->Render();
  frame::Stdout() << "\n";
  if (r.representation.empty()) {
    frame::Stdout() << "Processed representation: none, no upload is ready\n";
    return base::Ok();
  }
  auto parsed = base::Json::parse(r.representation, nullptr, false);
  if (parsed.is_discarded()) return base::Fail("the processed representation is not valid JSON");
  std::string text;
  try {
    text = parsed.dump(2, ' ', false, base::Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("formatting the processed representation: {}", e.what()));
  }
  frame::Stdout() << "Processed representation:\n" << EscapeControl(text) << "\n";
  return base::Ok();
}

struct KindTargetFlags {
  std::string kind, target_type, target;
  void Add(cli::Command& cmd) {
    cmd.Flags().StringVar(
        &kind, "kind", "", "",
        "kind of the item, one of: " + JoinWords(platform::KnowledgeBaseKindWords()));
    cmd.Flags().StringVar(
        &target_type, "target-type", "", "",
        "type of the target, one of: " + JoinWords(platform::KnowledgeBaseTargetTypeWords()));
    cmd.Flags().StringVar(&target, "target", "", "",
                          "name of the target, for example the name of a framework");
  }
};

std::unique_ptr<cli::Command> NewKnowledgeBaseUploadCmd() {
  struct V {
    KindTargetFlags kt;
    std::string file;
  };
  auto v = std::make_shared<V>();
  auto cmd = cli::Command::New({
      .use = "upload",
      .short_help = "Upload a file to the knowledge base",
      .long_help =
          "Upload a file to the knowledge base, as an item of a kind on a target.\n\nThe file "
          "name is the name of the item. An upload with the file name of an existing item of\nthe "
          "same kind and target is a new upload of that item. Features keep the last ready "
          "upload\nuntil the new upload is ready. The upload works like \"quillbeam artifact "
          "upload\": the file\ngoes to the CAS of the organization.\n\nThe compliance kind "
          "accepts PDF, Markdown and plain text files. Markdown and plain text\nfiles have a "
          "limit of 3 MB. The upload needs a working AI connection of the organization.",
      .example = "  # Upload the standard of an organization framework\n"
                 "  quillbeam knowledge-base upload -f iso-27001.pdf --kind compliance "
                 "--target-type framework --target my-framework",
      .pre_run = [v](cli::Command&, const cli::Args&) -> base::Status {
        TRY(platform::ParseKnowledgeBaseKind(v->kt.kind));
        TRY(platform::ParseKnowledgeBaseTargetType(v->kt.target_type));
        return base::Ok();
      },
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        // Refused before the file is read or anything is stored.
        TRY(CheckFormat(opts));
        auto item = TRY(platform::KnowledgeBaseUpload(
                            opts, {v->kt.kind, v->kt.target_type, v->kt.target, v->file})
                            .Run(base::Context::Background()));
        using R = std::optional<KnowledgeBaseItemResult>;
        return EncodeOutput<R>(opts, item, PrintItem);
      },
  });
  cmd->Flags().StringVar(&v->file, "file", "f", "", "path to the file to upload").Required();
  v->kt.Add(*cmd);
  for (const char* name : {"kind", "target-type", "target"}) cmd->Flags().Lookup(name)->Required();
  return cmd;
}

std::unique_ptr<cli::Command> NewKnowledgeBaseListCmd() {
  struct V {
    KindTargetFlags kt;
    PageFlags page;
  };
  auto v = std::make_shared<V>();
  auto cmd = cli::Command::New({
      .use = "list",
      .aliases = {"ls"},
      .short_help = "List the items of the knowledge base",
      .example = "  # List all the items\n"
                 "  quillbeam knowledge-base list\n"
                 "\n"
                 "  # List the compliance items of a framework\n"
                 "  quillbeam knowledge-base list --kind compliance --target-type framework "
                 "--target my-framework",
      .pre_run = [v](cli::Command& self, const cli::Args&) -> base::Status {
        TRY(v->page.Check());
        bool target = self.Flags().Lookup("target")->Changed();
        bool type = self.Flags().Lookup("target-type")->Changed();
        if (target != type) return base::Fail("--target and --target-type must be used together");
        if (target && v->kt.target.empty()) return base::Fail("--target must not be empty");
        if (self.Flags().Lookup("kind")->Changed())
          TRY(platform::ParseKnowledgeBaseKind(v->kt.kind));
        if (type) TRY(platform::ParseKnowledgeBaseTargetType(v->kt.target_type));
        return base::Ok();
      },
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        auto r = TRY(platform::KnowledgeBaseList(opts).Run(
            base::Context::Background(),
            {v->kt.kind, v->kt.target_type, v->kt.target, v->page.page, v->page.limit}));
        return EncodeOutput<KnowledgeBaseListResult>(opts, r, PrintList);
      },
  });
  v->kt.Add(*cmd);
  v->page.AddFlags(*cmd);
  return cmd;
}

std::unique_ptr<cli::Command> NewKnowledgeBaseDescribeCmd() {
  auto id = std::make_shared<std::string>();
  auto cmd = cli::Command::New({
      .use = "describe",
      .short_help = "Describe an item of the knowledge base",
      .long_help = "Describe an item of the knowledge base: its uploads, and the processed "
                   "representation\nof its last ready upload.",
      .example = fmt::format("  # Describe an item\n"
                             "  quillbeam knowledge-base describe --id {}",
                             kKnowledgeBaseExampleID),
      .run = [id](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        auto r = TRY(platform::KnowledgeBaseDescribe(opts).Run(base::Context::Background(), *id));
        return EncodeOutput<KnowledgeBaseDescribeResult>(opts, r, PrintDescribe);
      },
  });
  cmd->Flags().StringVar(id.get(), "id", "", "", "ID of the item").Required();
  return cmd;
}

std::unique_ptr<cli::Command> NewKnowledgeBaseDownloadCmd() {
  struct V {
    std::string digest, path, output;
  };
  auto v = std::make_shared<V>();
  auto cmd = cli::Command::New({
      .use = "download",
      .short_help = "Download the file of an upload of the knowledge base",
      .long_help = "Download the file of an upload of the knowledge base by its digest, with the "
                   "flags and\nthe progress bar of \"quillbeam artifact download\". Each member "
                   "of the organization can\ndownload the files of its items. The describe "
                   "command shows the digests.",
      .example = fmt::format("  # Download a file to the current directory\n"
                             "  quillbeam knowledge-base download -d {0}\n"
                             "\n"
                             "  # Write a file to the standard output\n"
                             "  quillbeam knowledge-base download -d {0} --output -",
                             kExampleDigest),
      .pre_run = [v](cli::Command&, const cli::Args&) -> base::Status {
        if (!v->path.empty() && !v->output.empty())
          return base::Fail("cannot specify both --path and --output flags at the same time");
        return base::Ok();
      },
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        platform::KnowledgeBaseDownloadOpts o;
        o.digest = v->digest;
        o.path = v->path;
        o.output = v->output;
        o.stdout_fd = KnowledgeBaseStdoutFd();
        // The file's bytes are never logged: only where they went.
        std::string dest =
            TRY(platform::KnowledgeBaseDownload(opts).Run(base::Context::Background(), o));
        if (dest != "-") opts.Logger().Info("file downloaded!", {{"path", dest}});
        return base::Ok();
      },
  });
  cmd->Flags()
      .StringVar(&v->digest, "digest", "d", "", "digest of the file to download")
      .Required();
  cmd->Flags().StringVar(&v->path, "path", "", "", "download path, default to current directory");
  cmd->Flags().StringVar(&v->output, "output", "", "",
                         "The `file` to write a single asset to (use \"-\" to write to standard "
                         "output)");
  return cmd;
}

std::unique_ptr<cli::Command> NewKnowledgeBaseDeleteCmd() {
  auto id = std::make_shared<std::string>();
  auto cmd = cli::Command::New({
      .use = "delete",
      .short_help = "Delete an item of the knowledge base",
      .long_help = "Delete an item of the knowledge base and the processed representations of "
                   "its uploads.\nPlatform features stop reading the item. Its files stay in the "
                   "CAS.",
      .example = fmt::format("  # Delete an item (with confirmation prompt)\n"
                             "  quillbeam knowledge-base delete --id {0}\n"
                             "\n"
                             "  # Delete an item without confirmation\n"
                             "  quillbeam knowledge-base delete --id {0} --yes",
                             kKnowledgeBaseExampleID),
      .run = [id](cli::Command& self, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        bool yes = TRY(ConfirmOrAbort(
            self,
            fmt::format("Are you sure you want to delete the knowledge base item '{}'?", *id)));
        if (!yes) {
          frame::Stdout() << "Knowledge base item deletion cancelled\n";
          return base::Ok();
        }
        TRY(platform::KnowledgeBaseDelete(opts).Run(base::Context::Background(), *id));
        opts.Logger().Info(fmt::format("Knowledge base item '{}' deleted successfully", *id));
        return base::Ok();
      },
  });
  cmd->Flags().StringVar(id.get(), "id", "", "", "ID of the item").Required();
  return cmd;
}

}  // namespace

int& KnowledgeBaseStdoutFd() {
  static int fd = 1;
  return fd;
}

std::unique_ptr<cli::Command> NewKnowledgeBaseCmd() {
  auto cmd = cli::Command::New({
      .use = "knowledge-base",
      .aliases = {"kb"},
      .short_help = "Manage the knowledge base of the organization",
      .long_help =
          "Manage the knowledge base of the organization.\n\nEach item of the knowledge base has "
          "a kind and a target. The kind tells what the item is,\nand the target is the entity "
          "that the item gives context to. Platform features, for\nexample the AI assessment of "
          "manual evidence, read the items. Organization admins upload\nand delete items, and "
          "each member of the organization lists, describes, and downloads them.",
  });
  cmd->AddCommand(NewKnowledgeBaseUploadCmd());
  cmd->AddCommand(NewKnowledgeBaseListCmd());
  cmd->AddCommand(NewKnowledgeBaseDescribeCmd());
  cmd->AddCommand(NewKnowledgeBaseDownloadCmd());
  cmd->AddCommand(NewKnowledgeBaseDeleteCmd());
  ChecksAfterPreRun(*cmd);
  return cmd;
}

}  // namespace qb::platformcmd
