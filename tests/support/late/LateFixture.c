/* A library the late-opening tests open and close: its counter starts again at zero only when
   the loader really unmapped it in between. Counted atomically, as threads call it at once. */
int dovra_late_fixture_count(void) {
    static int count = 0;
    return __atomic_add_fetch(&count, 1, __ATOMIC_SEQ_CST);
}
