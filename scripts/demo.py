import quorvale_rs

print("quorvale_rs", quorvale_rs.version())
