// The events of a YAML stream, read with libyaml and handed to a yaml-cpp
// event handler, so the readers that build from events keep yaml-cpp's
// interface. libyaml forgets a possible simple key once it lies more than
// 1024 characters behind (YAML allows none longer), while yaml-cpp's
// scanner keeps every token after an open flow collection until it closes:
// a one-line flow mapping of 89 MB cost 3.5 GB there, and costs kilobytes
// here.
//
//   TreeBuilder builder;  // a YAML::EventHandler
//   TRY(yamlevents::Read(text, builder, {.first_document_only = true}));
//
// Anchors are numbered from 1 in the order they are defined (a name defined
// again gets a new number, which its later aliases refer to), as yaml-cpp
// numbers them. Scalars carry yaml-cpp's tags: "?" for a plain scalar
// without a tag, "!" for any other scalar without one, else the resolved
// tag; a plain, untagged "", "~", "null", "Null" or "NULL" is a null event.
// Failures read "yaml: line N: <libyaml's problem>"; an exception thrown by
// the handler passes through.
#pragma once

#include <yaml-cpp/eventhandler.h>

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace yamlevents {

struct Options {
  bool first_document_only = false;
  // Collections open at once, at most; a deeper one fails with "yaml: line
  // N: exceeds the maximum nesting depth of D". libyaml checks every open
  // flow collection at each token, so a deep flow value costs the square of
  // its depth: a reader that builds no tree and so has no limit of its own
  // sets one here. Zero: none.
  size_t max_depth = 0;
  // Flow collections ("[...]", "{...}") open at once, at most; a deeper one
  // fails with "yaml: line N: flow collections exceed the maximum nesting
  // depth of D". This is libyaml's quadratic case (each token costs the
  // flow depth), so a reader may set it lower than its max_depth and keep
  // deep block nesting. Zero: none.
  size_t max_flow_depth = 0;
};

base::Status Read(std::string_view text, YAML::EventHandler& handler, Options options = {});

}  // namespace yamlevents
