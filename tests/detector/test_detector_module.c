/*
 * A threat-detector module for tests. It speaks the module interface of the
 * real detector ("transmit", C linkage) and answers with a JSON document that
 * echoes what it was given, escaped the way the detector escapes its answers:
 *
 *   {"count":2,"ids":[1,12],"raw":0,"input":"...","installationId":"..."}
 *
 * The variable QUOLT_TEST_ND_MODE changes the answer: "fail" returns 5 and
 * touches no output, "garbage" answers text that is not JSON, "nothing"
 * returns 0 without setting the output. QUOLT_TEST_ND_CALLS names a file to
 * which one line per call is appended (the call counter of the tests).
 */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

struct buffer {
    char* data;
    size_t length;
    size_t capacity;
    int failed;
};

static void append(struct buffer* out, const char* text, size_t length) {
    if (out->failed) {
        return;
    }
    if (out->length + length + 1 > out->capacity) {
        size_t capacity = (out->capacity + length + 1) * 2;
        char* grown = realloc(out->data, capacity);
        if (grown == NULL) {
            out->failed = 1;
            return;
        }
        out->data = grown;
        out->capacity = capacity;
    }
    memcpy(out->data + out->length, text, length);
    out->length += length;
    out->data[out->length] = '\0';
}

static void appendText(struct buffer* out, const char* text) {
    append(out, text, strlen(text));
}

/* A JSON string of text, then escaped with the detector's table. Control
 * characters other than the escaped ones do not occur in the tests' inputs. */
static void appendEscapedJsonString(struct buffer* out, const char* text) {
    struct buffer json = {NULL, 0, 0, 0};
    appendText(&json, "\"");
    for (const char* c = text; *c != '\0'; ++c) {
        switch (*c) {
            case '"':
                appendText(&json, "\\\"");
                break;
            case '\\':
                appendText(&json, "\\\\");
                break;
            case '\n':
                appendText(&json, "\\n");
                break;
            default:
                append(&json, c, 1);
                break;
        }
    }
    appendText(&json, "\"");
    if (json.failed) {
        out->failed = 1;
        free(json.data);
        return;
    }
    for (size_t i = 0; i < json.length; ++i) {
        switch (json.data[i]) {
            case '\\':
                appendText(out, "\\\\");
                break;
            case '/':
                appendText(out, "\\/");
                break;
            case '"':
                appendText(out, "\\\"");
                break;
            case '\n':
                appendText(out, "\\n");
                break;
            default:
                append(out, &json.data[i], 1);
                break;
        }
    }
    free(json.data);
}

static void countCall(void) {
    const char* path = getenv("QUOLT_TEST_ND_CALLS");
    if (path == NULL || *path == '\0') {
        return;
    }
    FILE* file = fopen(path, "a");
    if (file != NULL) {
        fputs("call\n", file);
        fclose(file);
    }
}

EXPORT int32_t transmit(const int32_t* ids, int32_t count, int32_t raw, const char* input,
                        const char* installationId, char** output) {
    countCall();
    const char* mode = getenv("QUOLT_TEST_ND_MODE");
    if (mode != NULL && strcmp(mode, "fail") == 0) {
        return 5;
    }
    if (mode != NULL && strcmp(mode, "nothing") == 0) {
        return 0;
    }
    if (mode != NULL && strcmp(mode, "garbage") == 0) {
        *output = strdup("this is not JSON");
        return *output != NULL ? 0 : 1;
    }

    struct buffer out = {NULL, 0, 0, 0};
    char number[32];
    snprintf(number, sizeof number, "%d", (int)count);
    appendText(&out, "{\\\"count\\\":");
    appendText(&out, number);
    appendText(&out, ",\\\"ids\\\":[");
    for (int32_t i = 0; i < count; ++i) {
        snprintf(number, sizeof number, i == 0 ? "%d" : ",%d", (int)ids[i]);
        appendText(&out, number);
    }
    snprintf(number, sizeof number, "%d", (int)raw);
    appendText(&out, "],\\\"raw\\\":");
    appendText(&out, number);
    appendText(&out, ",\\\"input\\\":");
    appendEscapedJsonString(&out, input);
    appendText(&out, ",\\\"installationId\\\":");
    appendEscapedJsonString(&out, installationId);
    appendText(&out, "}");
    if (out.failed) {
        free(out.data);
        return 1;
    }
    *output = out.data;
    return 0;
}
