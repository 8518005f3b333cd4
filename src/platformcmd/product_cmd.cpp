// `product`: list, describe, create, update and delete products by name.
#include <fmt/format.h>

#include "platform/products.h"
#include "platformcmd/cell.h"
#include "platformcmd/commands.h"
#include "platformcmd/output.h"

namespace qb::platformcmd {

namespace {

using platform::ProductDeleteResult;
using platform::ProductDescribeResult;
using platform::ProductListResult;

base::Status PrintProductDescribe(const ProductDescribeResult& r) {
  if (!r.product) {
    frame::Stdout() << "Product not found\n";
    return base::Ok();
  }
  const auto& p = *r.product;
  auto t = NewTable();
  t->SetTitle("Product Details");
  t->AppendRow({"ID", Cell(p.id)});
  t->AppendRow({"Name", Cell(p.name)});
  t->AppendRow({"Description", Cell(p.description)});
  t->AppendRow({"Latest Version", p.latest_version ? OrDash(Cell(p.latest_version->name)) : "-"});
  t->AppendRow({"Created At", p.created_at});
  t->AppendRow({"Updated At", p.updated_at});
  t->Render();
  return base::Ok();
}

base::Status PrintProductList(const ProductListResult& r) {
  if (r.products.empty()) {
    frame::Stdout() << "No products found\n";
    return base::Ok();
  }
  auto t = NewTable();
  t->AppendHeader({"ID", "Name", "Description", "Latest Version", "Created At"});
  for (const auto& p : r.products) {
    t->AppendRow({Cell(p.id), Cell(p.name), Truncate(Cell(p.description), 40),
                  p.latest_version ? OrDash(Cell(p.latest_version->name)) : "-", p.created_at});
  }
  t->Render();
  PrintPageFooter(r.pagination, "products");
  return base::Ok();
}

base::Status PrintProductDelete(const ProductDeleteResult& r) {
  if (r.success) frame::Stdout() << "Product deleted successfully\n";
  return base::Ok();
}

std::unique_ptr<cli::Command> NewProductListCmd() {
  struct V {
    std::string name;
    PageFlags page;
  };
  auto v = std::make_shared<V>();
  auto cmd = cli::Command::New({
      .use = "list",
      .aliases = {"ls"},
      .short_help = "List products",
      .example = "  # List all products\n"
                 "  quillbeam product list\n"
                 "\n"
                 "  # List products with pagination\n"
                 "  quillbeam product list --page 2 --limit 10",
      .pre_run = [v](cli::Command&, const cli::Args&) { return v->page.Check(); },
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        std::optional<std::string> filter;
        if (!v->name.empty()) filter = v->name;
        auto r = TRY(platform::ProductList(opts, filter)
                         .Run(base::Context::Background(), v->page.page, v->page.limit));
        return EncodeOutput<ProductListResult>(opts, r, PrintProductList);
      },
  });
  cmd->Flags().StringVar(&v->name, "name", "", "", "filter by product name");
  v->page.AddFlags(*cmd);
  return cmd;
}

std::unique_ptr<cli::Command> NewProductDescribeCmd() {
  auto name = std::make_shared<std::string>();
  auto cmd = cli::Command::New({
      .use = "describe",
      .short_help = "Describe a product",
      .example = "  # Describe a product\n"
                 "  quillbeam product describe --name my-product",
      .run = [name](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        auto r = TRY(platform::ProductDescribe(opts, *name).Run(base::Context::Background()));
        return EncodeOutput<ProductDescribeResult>(opts, r, PrintProductDescribe);
      },
  });
  cmd->Flags().StringVar(name.get(), "name", "", "", "product name").Required();
  return cmd;
}

std::unique_ptr<cli::Command> NewProductCreateCmd() {
  struct V {
    std::string name, description;
  };
  auto v = std::make_shared<V>();
  auto cmd = cli::Command::New({
      .use = "create",
      .short_help = "Create a new product",
      .example = "  # Create a product\n"
                 "  quillbeam product create --name my-product --description \"My product "
                 "description\"",
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        auto r = TRY(platform::ProductCreate(opts, v->name, v->description)
                         .Run(base::Context::Background()));
        return EncodeOutput<ProductDescribeResult>(opts, r, PrintProductDescribe);
      },
  });
  cmd->Flags().StringVar(&v->name, "name", "", "", "product name").Required();
  cmd->Flags().StringVar(&v->description, "description", "", "", "product description");
  return cmd;
}

std::unique_ptr<cli::Command> NewProductUpdateCmd() {
  struct V {
    std::string name, new_name, description;
  };
  auto v = std::make_shared<V>();
  auto cmd = cli::Command::New({
      .use = "update",
      .short_help = "Update a product",
      .example = "  # Update product description\n"
                 "  quillbeam product update --name my-product --description \"New description\"\n"
                 "\n"
                 "  # Rename a product\n"
                 "  quillbeam product update --name my-product --new-name new-product-name",
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        std::optional<std::string> new_name, description;
        if (!v->new_name.empty()) new_name = v->new_name;
        if (!v->description.empty()) description = v->description;
        auto r = TRY(platform::ProductUpdate(opts, v->name, new_name, description)
                         .Run(base::Context::Background()));
        return EncodeOutput<ProductDescribeResult>(opts, r, PrintProductDescribe);
      },
  });
  cmd->Flags().StringVar(&v->name, "name", "", "", "product name").Required();
  cmd->Flags().StringVar(&v->new_name, "new-name", "", "", "new product name");
  cmd->Flags().StringVar(&v->description, "description", "", "", "new product description");
  return cmd;
}

std::unique_ptr<cli::Command> NewProductDeleteCmd() {
  struct V {
    std::string name;
    bool yes = false;
  };
  auto v = std::make_shared<V>();
  auto cmd = cli::Command::New({
      .use = "delete",
      .short_help = "Delete a product",
      .example = "  # Delete a product\n"
                 "  quillbeam product delete --name my-product\n"
                 "\n"
                 "  # Delete a product without confirmation\n"
                 "  quillbeam product delete --name my-product --yes",
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        if (!v->yes && !ConfirmationPrompt(fmt::format(
                           "Are you sure you want to delete product '{}'?.", v->name))) {
          frame::Stdout() << "Product deletion cancelled\n";
          return base::Ok();
        }
        auto r = TRY(platform::ProductDelete(opts, v->name).Run(base::Context::Background()));
        return EncodeOutput<ProductDeleteResult>(opts, r, PrintProductDelete);
      },
  });
  cmd->Flags().StringVar(&v->name, "name", "", "", "product name").Required();
  cmd->Flags().BoolVar(&v->yes, "yes", "y", false, "skip confirmation prompt");
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> NewProductCmd() {
  auto cmd = cli::Command::New({.use = "product", .short_help = "Product operations"});
  cmd->AddCommand(NewProductListCmd());
  cmd->AddCommand(NewProductDescribeCmd());
  cmd->AddCommand(NewProductCreateCmd());
  cmd->AddCommand(NewProductUpdateCmd());
  cmd->AddCommand(NewProductDeleteCmd());
  cmd->AddCommand(NewProductVersionCmd());
  cmd->AddCommand(NewProductAPITokenCmd());
  ChecksAfterPreRun(*cmd);
  return cmd;
}

}  // namespace qb::platformcmd
