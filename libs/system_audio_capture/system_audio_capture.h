#ifndef VELLACOR_SYSTEM_AUDIO_CAPTURE_H
#define VELLACOR_SYSTEM_AUDIO_CAPTURE_H
/* What the computer plays (the monitor of a PulseAudio sink, by default of
 * the default sink), as mono 32-bit float samples at 16000 Hz, handed block
 * by block to a plain C callback. At most one capture runs at a time; callers make start, stop and
 * last-error calls one at a time. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Called on the module's own delivery thread, never concurrently with itself.
 * `samples` is valid only during the call; with a count of 0 it must not be
 * read. */
typedef void (*system_audio_callback)(const float* samples, int64_t count);

/* Blocks until the capture runs (0) or has failed (-1 when there is no output
 * device to capture, otherwise the sound server's error code). A successful
 * start replaces a running capture. */
int32_t system_audio_start(system_audio_callback callback);

/* As system_audio_start, from the monitor of the output device whose
 * description is `sink_description` (the name the device lists give). Null,
 * the empty text or a description no device has: the default device. */
int32_t system_audio_start_from(system_audio_callback callback, const char* sink_description);

/* -1 when no capture runs; otherwise stops it, blocks until it has stopped and
 * returns 0. No callback call begins after it returns. */
int32_t system_audio_stop(void);

/* Null before any start has ended; the empty text after a successful start;
 * the error's description after a failed one. Valid until the next start. */
const char* system_audio_last_error(void);

#ifdef __cplusplus
}
#endif
#endif
