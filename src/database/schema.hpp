#pragma once

namespace pricing::database {

// Run as one script at every start; every statement is IF NOT EXISTS, so an existing database
// keeps its tables and rows untouched.
inline constexpr const char* kSchemaScript = R"SQL(
	CREATE TABLE IF NOT EXISTS goods_pricing (
		id INTEGER PRIMARY KEY AUTOINCREMENT,
		isbn TEXT,
		book_name TEXT,
		author TEXT,
		publishing TEXT,
		out_id TEXT,
		quality TEXT,
		query_index INTEGER DEFAULT 0,
		user_id TEXT,
		price REAL,
		shipping_fee REAL,
		placeholder_down_price REAL, -- 占位降价
		min_shipping_fee REAL, -- 最低运费
		min_price REAL, -- 最低书价
		final_price REAL, -- 最终价格
		fail_count INTEGER DEFAULT 0,
		created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
		updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
	);

	CREATE TABLE IF NOT EXISTS lorvo_token (
		id INTEGER PRIMARY KEY AUTOINCREMENT,
		username TEXT NOT NULL,
		token TEXT NOT NULL,
		is_enable INTEGER DEFAULT 1,
		created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
	);

	CREATE INDEX IF NOT EXISTS idx_isbn ON goods_pricing(isbn);
	CREATE INDEX IF NOT EXISTS idx_out_id ON goods_pricing(out_id);

	CREATE TABLE IF NOT EXISTS lorvo_config (
		id INTEGER PRIMARY KEY AUTOINCREMENT,
		new_price REAL,
		placeholder_down_price REAL,
		min_shipping_fee REAL,
		min_price REAL,
		query_index INTEGER DEFAULT 0
	);
	)SQL";

}  // namespace pricing::database
