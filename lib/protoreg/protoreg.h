// Registration of generated protobuf files with the generated descriptor
// pool, on demand instead of at start-up.
//
// protoc's code adds every linked .proto file to the pool from a static
// initialiser, which parses each file's descriptor before main. Our
// generated files are rewritten at build time (cmake/proto_register.py) to
// list their descriptor table in a section instead; a file is then
// registered, with its imports, the first time one of its messages asks for
// its descriptor, or all at once here. An executable that links
// protoreg_deferred holds back the files of protobuf's own archive
// (descriptor.proto, the well-known types) the same way.
//
//   protoreg::RegisterAll();  // before lookups by name (type URLs, JSON Any)
//   auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(...);
#pragma once

namespace protoreg {

// Adds every linked generated file to the generated pool, as the static
// initialisers would have. Call it before other threads use generated
// messages; later calls return at once.
void RegisterAll();

}  // namespace protoreg
