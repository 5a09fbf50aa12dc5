/* self_update: a program that brings itself up to date from a feed when it
 * starts, and runs on; the next start runs the new release.
 *
 *   self_update FEED [PUBLIC-KEY [restart|again]]
 *
 * FEED is the root of a tree that quorvane publishes (a URL or a directory),
 * PUBLIC-KEY the minisign public key its files are signed with ("" for
 * none). With
 * "restart", an update starts the new release in place of the running one
 * at once; with "again", the program checks once more after an update (it
 * finds the file it installed). Build it with:
 * cc self_update.c $(pkg-config --cflags --libs quorvane-update)
 */
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <quorvane_update.h>

#ifndef APP_VERSION
#define APP_VERSION "1.0"
#endif

/* Shows the bytes fetched, a line per megabyte or so. */
static int show_progress(void* user, int stage, uint64_t done, uint64_t total) {
  uint64_t* shown = user;
  if (stage == QUORVANE_UPDATE_STAGE_FETCH && done >= *shown + (1u << 20)) {
    *shown = done;
    fprintf(stderr, "fetched %" PRIu64 " bytes", done);
    if (total > 0) fprintf(stderr, " of %" PRIu64, total);
    fputc('\n', stderr);
  }
  return 0; /* non-zero would cancel */
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    fprintf(stderr, "usage: %s FEED [PUBLIC-KEY [restart|again]]\n", argv[0]);
    return 2;
  }
  const char* then = argc == 4 ? argv[3] : "";
  uint64_t shown = 0;
  quorvane_update* u = quorvane_update_new(argv[1]);
  if (u == NULL) {
    fprintf(stderr, "update: out of memory\n");
    return 1;
  }
  int result = QUORVANE_UPDATE_OK;
  if (argc >= 3 && argv[2][0] != '\0') result = quorvane_update_add_key(u, argv[2]);
  if (result == QUORVANE_UPDATE_OK) {
    quorvane_update_set_installed_version(u, APP_VERSION);
    quorvane_update_set_progress(u, show_progress, &shown);
    /* NULL: this program's own file. */
    result = quorvane_update_apply(u, NULL);
  }
  const int updated = result == QUORVANE_UPDATE_OK && *quorvane_update_installed_path(u) != '\0';
  if (result == QUORVANE_UPDATE_OK)
    printf("update: %s\n", quorvane_update_summary(u));
  else
    fprintf(stderr, "update: %s: %s\n", quorvane_update_result_text(result),
            quorvane_update_last_error(u));
  if (updated && strcmp(then, "restart") == 0) {
    /* The new release in place of this one; on Windows it is started, and
     * this one ends. */
    fflush(stdout);
    result = quorvane_update_restart(u, argv);
    if (result == QUORVANE_UPDATE_OK) {
      quorvane_update_free(u);
      return 0;
    }
    fprintf(stderr, "restart: %s\n", quorvane_update_last_error(u));
  }
  if (updated && strcmp(then, "again") == 0) {
    result = quorvane_update_check(u, NULL);
    printf("check: %s\n", result == QUORVANE_UPDATE_OK ? quorvane_update_summary(u)
                                                        : quorvane_update_last_error(u));
  }
  quorvane_update_free(u);

  /* The program goes on as the release it started as. */
  printf("self_update %s running\n", APP_VERSION);
  return 0;
}
