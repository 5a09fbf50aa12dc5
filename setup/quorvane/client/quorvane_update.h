/* quorvane_update.h: brings an installed program up to date from a feed
 * that quorvane publishes, for C (C99) and C++ programs alike.
 *
 *   quorvane_update *u = quorvane_update_new("https://example.org/app");
 *   quorvane_update_add_key(u, "/usr/share/app/feed.pub");
 *   if (quorvane_update_apply(u, NULL) > QUORVANE_UPDATE_AVAILABLE)
 *     fprintf(stderr, "update: %s\n", quorvane_update_last_error(u));
 *   quorvane_update_free(u);
 *
 * An update reads the platform's manifest and, with keys, checks its
 * signature; then builds the new release from the installed one with the
 * patch between them where the feed has it, from the release's image
 * otherwise; every file is checked before a byte of it is used, and the
 * result must have the manifest's SHA-256 before it replaces the target,
 * by a rename that leaves the old program or the new one, never a part of
 * one. A state file beside the target records the version installed and
 * the newest manifest accepted, so that an older feed is never taken, and
 * the installation's place in phased rollouts.
 *
 * A handle is used by one thread at a time; handles are independent. Every
 * string given is UTF-8 and copied; every string returned stays valid until
 * the next call on the same handle.
 */
#ifndef QUORVANE_UPDATE_H
#define QUORVANE_UPDATE_H

#include <stdint.h>

/* The version of the library this header belongs to. */
#define QUORVANE_UPDATE_VERSION_MAJOR 0
#define QUORVANE_UPDATE_VERSION_MINOR 1
#define QUORVANE_UPDATE_VERSION_PATCH 0
#define QUORVANE_UPDATE_VERSION_STRING "0.1.0"

#if defined(__GNUC__) && !defined(_WIN32)
#define QUORVANE_UPDATE_API __attribute__((visibility("default")))
#else
#define QUORVANE_UPDATE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct quorvane_update quorvane_update;

/* What a call did. Below QUORVANE_UPDATE_REFUSED all is well; from it on,
 * the target and the state file are exactly as they were, and
 * quorvane_update_last_error() says which file and why. */
typedef enum quorvane_update_result {
  QUORVANE_UPDATE_OK = 0,          /* the target is the feed's release: updated now, or it was */
  QUORVANE_UPDATE_AVAILABLE = 1,   /* check: an update is available */
  QUORVANE_UPDATE_REFUSED = 2,     /* a file of the feed failed a check */
  QUORVANE_UPDATE_UNREACHABLE = 3, /* a file of the feed could not be fetched or read */
  QUORVANE_UPDATE_LOCAL_ERROR = 4, /* the target, the state or a temporary beside them failed */
  QUORVANE_UPDATE_CANCELLED = 5,   /* the progress callback returned non-zero */
  QUORVANE_UPDATE_INVALID = 6,     /* a bad argument: no handle, no feed, a key that is none */
  QUORVANE_UPDATE_NO_MEMORY = 7,
  QUORVANE_UPDATE_FEED_CHANGED = 8 /* apply after check: the feed offers another release now */
} quorvane_update_result;

/* What an update is busy with when it reports progress. */
typedef enum quorvane_update_stage {
  QUORVANE_UPDATE_STAGE_FETCH = 1,      /* fetching the patch or the image */
  QUORVANE_UPDATE_STAGE_BUILD = 2,      /* writing the new program */
  QUORVANE_UPDATE_STAGE_CHECK = 3,      /* reading the manifest and signatures, waiting for the
                                           lock, asking what an update would fetch */
  QUORVANE_UPDATE_STAGE_FETCH_IMAGE = 4 /* fetching the image, the patch not used */
} quorvane_update_stage;

/* Called during quorvane_update_check() and quorvane_update_apply(), on
 * the thread that called them, at least every quarter second while a fetch
 * runs or waits (connecting, a stalled server, another update's lock), with
 * the caller's pointer, a quorvane_update_stage, the bytes done and the
 * bytes in all (0 where not known: the signature's size, the server's
 * Content-Length or the patch's result size give it). Non-zero cancels
 * the call within a quarter second: QUORVANE_UPDATE_CANCELLED, the target
 * and the state file as they were. */
typedef int (*quorvane_update_progress_fn)(void* user, int stage, uint64_t done, uint64_t total);

/* The library's version, as QUORVANE_UPDATE_VERSION_STRING has it. */
QUORVANE_UPDATE_API const char* quorvane_update_version(void);

/* A handle for the feed at `feed`: the root of a published tree, an http://
 * or https:// URL or a local directory. The platform defaults to the one
 * this library was built for, the limits to 30 seconds and 4 GiB. NULL when
 * `feed` is NULL or memory ran out. */
QUORVANE_UPDATE_API quorvane_update* quorvane_update_new(const char* feed);
QUORVANE_UPDATE_API void quorvane_update_free(quorvane_update* u);

/* Settings; each returns QUORVANE_UPDATE_OK or QUORVANE_UPDATE_INVALID. */
/* The platform, as feeds name it: "linux-amd64", "windows-amd64", ...; one
 * name, without control characters or path separators. */
QUORVANE_UPDATE_API int quorvane_update_set_platform(quorvane_update* u, const char* platform);
/* A minisign public key: a file, or its Base64 line. With keys, a file
 * signed by any of them is accepted and an unsigned feed is refused;
 * without, only SHA-256 is checked and the notice says so. */
QUORVANE_UPDATE_API int quorvane_update_add_key(quorvane_update* u, const char* key);
/* With keys: the feed's name, which every signature must carry (a
 * publisher's QUORVANE_FEED_NAME), so that a file signed for another feed
 * of the same key, or for none, is refused. */
QUORVANE_UPDATE_API int quorvane_update_set_feed_name(quorvane_update* u, const char* name);
/* The release installed now; by default the state file's. */
QUORVANE_UPDATE_API int quorvane_update_set_installed_version(quorvane_update* u,
                                                              const char* version);
/* The state file; by default "<target>.quorvane-state". */
QUORVANE_UPDATE_API int quorvane_update_set_state_file(quorvane_update* u, const char* path);
/* A fetch moving under 1 KiB/s for `seconds` fails. */
QUORVANE_UPDATE_API int quorvane_update_set_timeout(quorvane_update* u, unsigned seconds);
/* No fetched file, image content or patch result may be larger. */
QUORVANE_UPDATE_API int quorvane_update_set_max_size(quorvane_update* u, uint64_t bytes);
/* A PEM file of the certificate authorities that HTTPS trusts, instead of
 * the system's. */
QUORVANE_UPDATE_API int quorvane_update_set_ca_file(quorvane_update* u, const char* path);
/* Non-zero: an older release than the installed one may be taken. */
QUORVANE_UPDATE_API int quorvane_update_allow_downgrade(quorvane_update* u, int allow);
/* Non-zero: take a release that a phased rollout has not brought to this
 * installation yet (a user who asked for the update, say). A halted
 * rollout holds the release back all the same. */
QUORVANE_UPDATE_API int quorvane_update_ignore_rollout(quorvane_update* u, int ignore);
/* The application's own token for the User-Agent of every request, put
 * before the library's: "MyApp/2.1" makes "MyApp/2.1 quorvane-update/0.1.0".
 * No control characters. */
QUORVANE_UPDATE_API int quorvane_update_set_user_agent(quorvane_update* u, const char* token);
/* A header sent with every request to the feed's server, "Name: value"
 * (an access token, say); never printed. May be given several times. */
QUORVANE_UPDATE_API int quorvane_update_add_header(quorvane_update* u, const char* header);
QUORVANE_UPDATE_API int quorvane_update_set_progress(quorvane_update* u,
                                                     quorvane_update_progress_fn progress,
                                                     void* user);

/* Decides, changing nothing: QUORVANE_UPDATE_OK when `target` is the
 * feed's release or the feed holds its release back from this installation
 * (quorvane_update_available_from()), QUORVANE_UPDATE_AVAILABLE when an
 * update is there (see the quorvane_update_available_* calls), or a
 * failure. The one thing a check may write is the installation's place in
 * a phased rollout, drawn the first time one asks for it, into the state. A NULL `target` is
 * the running program's own file, where the system tells it (Linux and
 * Windows do; elsewhere QUORVANE_UPDATE_INVALID: name the file). */
QUORVANE_UPDATE_API int quorvane_update_check(quorvane_update* u, const char* target);
/* Brings `target` up to date: QUORVANE_UPDATE_OK, or a failure. A running
 * program updating its own file (NULL) runs on, and starts as the new
 * release next time (or now: quorvane_update_restart()); a later call on
 * the same handle with NULL works on the file installed. After a check on
 * the same handle that found an update, it installs the release that check
 * reported, or none: QUORVANE_UPDATE_FEED_CHANGED when the feed offers
 * another one since (check again, and show the user what it finds). */
QUORVANE_UPDATE_API int quorvane_update_apply(quorvane_update* u, const char* target);

/* The path of the program that the last apply installed: the target as
 * the system finds it, links followed; "" when it installed none. */
QUORVANE_UPDATE_API const char* quorvane_update_installed_path(quorvane_update* u);
/* Starts the program the last apply installed with the arguments `argv`
 * (NULL-terminated, its name first) in place of the running one: on POSIX
 * systems the process becomes it and the call returns only on failure; on
 * Windows it is started and the call returns QUORVANE_UPDATE_OK: the caller
 * exits then. QUORVANE_UPDATE_INVALID when nothing was installed. */
QUORVANE_UPDATE_API int quorvane_update_restart(quorvane_update* u, char* const* argv);

/* What the last check or apply found in the manifest ("" before). */
QUORVANE_UPDATE_API const char* quorvane_update_available_version(quorvane_update* u);
QUORVANE_UPDATE_API const char* quorvane_update_available_description(quorvane_update* u);
/* The release that the last call found installed ("" where none was known). */
QUORVANE_UPDATE_API const char* quorvane_update_previous_version(quorvane_update* u);
/* After a check that found an update: 1 when a patch will do it, and the
 * bytes to fetch (0 where the feed does not tell); after an apply that
 * installed one, how it did and the bytes it fetched. */
QUORVANE_UPDATE_API int quorvane_update_available_by_patch(quorvane_update* u);
/* 1 when the signed manifest the last call read says that the installed
 * release must take the one offered (the publisher's
 * QUORVANE_CRITICAL_BELOW names a later release than the installed one),
 * so the application may insist on the update; 0 otherwise. */
QUORVANE_UPDATE_API int quorvane_update_available_critical(quorvane_update* u);
QUORVANE_UPDATE_API uint64_t quorvane_update_available_bytes(quorvane_update* u);
/* Where the signed manifest the last call read holds its release back from
 * this installation (the call returned QUORVANE_UPDATE_OK, the target as
 * it was): the time, in seconds since 1970 UTC, from which the release's
 * phased rollout (the publisher's QUORVANE_ROLLOUT) brings it here; -1
 * where the publisher halted the rollout; 0 where nothing holds it back.
 * Each installation's time is drawn once, at random within the rollout,
 * and kept in its state file. */
QUORVANE_UPDATE_API int64_t quorvane_update_available_from(quorvane_update* u);

/* One line on what the last call did, e.g. "app: 1.1 -> 1.3, patch of
 * 204087 bytes"; "" after a failure. */
QUORVANE_UPDATE_API const char* quorvane_update_summary(quorvane_update* u);
/* A warning that did not stop the last call ("" when none): an
 * unauthenticated feed, a patch that was not used. */
QUORVANE_UPDATE_API const char* quorvane_update_notice(quorvane_update* u);
/* Why the last call failed, naming the file and the reason; "" when it did
 * not. */
QUORVANE_UPDATE_API const char* quorvane_update_last_error(quorvane_update* u);
/* 1 when the last call was refused because the feed is stale: the
 * manifest's signature carries an expiry (the publisher's
 * QUORVANE_EXPIRES) that has passed, so a server or mirror serves an old
 * copy of the feed, or the publisher stopped renewing it; 0 otherwise. */
QUORVANE_UPDATE_API int quorvane_update_feed_stale(quorvane_update* u);
/* The words for a quorvane_update_result. */
QUORVANE_UPDATE_API const char* quorvane_update_result_text(int result);

#ifdef __cplusplus
}
#endif

#endif /* QUORVANE_UPDATE_H */
