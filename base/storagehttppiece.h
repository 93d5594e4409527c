// The "httpPiece" storage source (also every type name the storage does not
// know): one stored object per piece from a web server, named from the
// piece-name template, or from the delta-name template when the request may
// be delta-coded and a source id is configured. The object lands at the start
// of the request buffer in its stored form; the read chain converts it.
// Shares its transfers, pause and stop with the "http" source.
#pragma once

#include "base/storagehttp.h"

extern const StorageSource StorageHTTPPiece_Table;
