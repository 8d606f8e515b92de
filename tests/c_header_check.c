/* Compiled as C99: every public header must be includable from C on its own. */
int kzv_c_header_check_placeholder(void);
int kzv_c_header_check_placeholder(void) { return 0; }
