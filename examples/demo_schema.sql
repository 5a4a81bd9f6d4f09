DROP TABLE IF EXISTS demo_account;
DROP TABLE IF EXISTS demo_history;
CREATE TABLE demo_account (
  id INT PRIMARY KEY,
  balance BIGINT NOT NULL DEFAULT 0,
  name VARCHAR(32) NOT NULL
) ENGINE=InnoDB;
CREATE TABLE demo_history (
  seq BIGINT AUTO_INCREMENT PRIMARY KEY,
  account_id INT NOT NULL,
  delta INT NOT NULL,
  balance_before BIGINT NULL,
  note VARCHAR(40),
  day DATE,
  KEY (account_id)
) ENGINE=InnoDB;
INSERT INTO demo_account (id, balance, name)
  SELECT seq, 1000, CONCAT('account-', seq) FROM seq_1_to_10000;
