// The headers of other layers that the attestation commands use, included
// before anything opens namespace qb::attestation: inside qb, a name
// "::attestation::v1" written by those headers would otherwise resolve to
// qb::attestation instead of the schema package.
#pragma once

#include <fmt/ranges.h>

#include "api/crafting_state.h"
#include "api/error_reason.h"
#include "attestation/v1/crafting_state.pb.h"
#include "controlplane/v1/signing.grpc.pb.h"
#include "controlplane/v1/workflow_run.grpc.pb.h"
#include "crafter/crafter.h"
#include "crafter/env_resolve.h"
#include "crafter/predicate.h"
#include "crafter/runners/factory.h"
#include "crafter/runners/runner.h"
#include "crafter/state_filesystem.h"
#include "crafter/state_manager.h"
#include "crafter/state_remote.h"
#include "crafter/statement.h"
#include "crafter/verifier/verifier.h"
#include "frame/connection.h"
#include "frame/errors.h"
#include "frame/output.h"
#include "frame/root.h"
#include "frame/token.h"
#include "materials/archive/archive_naming.h"
#include "materials/archive/archive_reader.h"
#include "materials/upload.h"
