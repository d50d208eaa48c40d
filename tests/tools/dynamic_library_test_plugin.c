/* A shared library with one export, loaded by the loader's tests. */

int quolt_test_plugin_answer(void) {
    return 42;
}
