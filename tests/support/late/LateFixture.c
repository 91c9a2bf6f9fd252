/* A library the late-opening tests open and close: its counter starts again at zero only when
   the loader really unmapped it in between. */
int dovra_late_fixture_count(void) {
    static int count = 0;
    return ++count;
}
