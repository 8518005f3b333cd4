#include "materials/crafter.h"

namespace qb::materials {

const base::Error kErrUnexpectedMaterialType = base::Error::New("unexpected material type");

}  // namespace qb::materials
