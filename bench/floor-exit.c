// SPDX-License-Identifier: ISC
/* Floor: a process that only starts and exits. What any CGI program costs at the least. */
int main(void) {
    return 0;
}
