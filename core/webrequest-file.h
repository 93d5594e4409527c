// Downloads to files: the request side of an output file (core/webrequest.h
// declares the operations every request has; these are the ones only the
// downloads module has). The response handling calls
// WebRequest_ApplyOutputHeaders when it judges the header block of a 2xx
// answer, the progress function WebRequest_CheckFileQueue, and the
// connection pool WebRequest_TryResume at each pump. Without those calls the
// file writer does the header work itself on the first body bytes, and an
// empty 2xx body still makes its (empty) file when the request is reset
// after completion.
#pragma once

#include <cstdint>

struct WebRequest;

// The error handler of the output file: the first failure wins.
void WebRequest_OnFileError(void *user, int32_t code, int32_t extended);
// Makes the output file's path from the output path, the server's file name
// (Content-Disposition) and the effective URL; false (logged) when no usable
// name can be made.
bool WebRequest_ResolveOutputPath(WebRequest *request);
// For a 2xx header block: tells the output file whether the answer continues
// earlier content (Accept-Ranges "bytes", or without it a 206), hands it the
// headers and resolves the path. True without an output file.
bool WebRequest_ApplyOutputHeaders(WebRequest *request, int32_t status);
// Pauses (true) or resumes receiving.
bool WebRequest_Pause(WebRequest *request, bool pause);
// The progress step of pooled requests: pauses receiving while more writes
// are queued than max_pending_writes; a paused transfer whose queue drained
// may raise the limit (by half, divided among the active transfers) and
// resumes.
void WebRequest_CheckFileQueue(WebRequest *request, int32_t active_transfers);
// At each pump: false while a paused transfer still has max_pending_writes
// or more writes queued; otherwise resumes it and answers true.
bool WebRequest_TryResume(WebRequest *request);
// When a pooled transfer ended: a successful download's file is made
// complete (its queued writes done, its time stamped, its data flushed to
// the disk) on a worker, which then wakes the pool. True while that runs; the
// pool reports the request once WebRequest_IsOutputFileComplete answers true.
// An answer without body bytes makes its empty file here.
bool WebRequest_CompleteOutputFile(WebRequest *request);
// True when nothing is left to wait for before the request is reported.
bool WebRequest_IsOutputFileComplete(WebRequest *request);
