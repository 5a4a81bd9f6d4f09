// STUB: replaced by the real implementation.
#include "db_mysql.h"
int db_mysql_parse_connstr(MYDATABASE*, const char*, int) { return -1; }
MYDATABASE* db_mysql_connect(const char*, const char*, int, DBCONNERROR*) { return nullptr; }
int db_mysql_reconnect(MYDATABASE*) { return 0; }
void db_mysql_disconnect(MYDATABASE*) {}
int db_mysql_query(MYDATABASE*, const char*) { return 1; }
int db_mysql_start_transaction(MYDATABASE*) { return 1; }
int db_mysql_start_readonly_transaction(MYDATABASE*) { return 1; }
int db_mysql_commit(MYDATABASE*) { return 1; }
int db_mysql_rollback(MYDATABASE*) { return 1; }
void db_mysql_get_error(MYDATABASE*) {}
void db_mysql_get_stmterror(MYDATABASE*, MYSQL_STMT*) {}
int db_mysql_errcode(MYDATABASE*) { return 0; }
char* db_mysql_errmsg(MYDATABASE*) { return nullptr; }
int db_get_mysql_param(DBMYSQLQUERY*, const char*, VariableTable*, const char**) { return -1; }
int db_replace_mysql_param(char*, size_t, const char*, VariableTable*, MYSQL*) { return -1; }
void db_mysql_print_params(FILE*, DBMYSQLQUERY*, const char*) {}
DBMYSQLQUERY* db_mysql_stmt_prepare(MYDATABASE*, const char*, VariableTable*) { return nullptr; }
DBMYSQLQUERY* db_mysql_stmt_prepare2(MYDATABASE*, DBMYSQLQUERY*, VariableTable*) { return nullptr; }
int db_mysql_stmt_execute(MYDATABASE*, DBMYSQLQUERY*, VariableTable*) { return 1; }
int db_mysql_stmt_fetch(MYDATABASE*, DBMYSQLQUERY*) { return 0; }
int db_mysql_stmt_affectrow(MYDATABASE*, DBMYSQLQUERY*) { return 0; }
void db_mysql_stmt_close(DBMYSQLQUERY*) {}
int db_get_mysql_columns(MYDATABASE*, MYSQL_STMT*, MYTABLEDATA*, int, int) { return 1; }
void db_free_mytabledata(MYTABLEDATA*) {}
void db_mysql_set_variable(MYTABLEDATA*, VariableTable*) {}
