#!/usr/bin/python3
"""Writes clients.dbf, the sample table the README's run command opens:
a dBASE III table in code page 1251 with Cyrillic names and cities."""
import datetime
import os

import dbf

ROWS = [
    ("Иванов Иван Иванович", "Москва", datetime.date(1968, 3, 14), 15230.50, True),
    ("Петрова Анна Сергеевна", "Санкт-Петербург", datetime.date(1975, 11, 2), 820.00, True),
    ("Сидоров Пётр Алексеевич", "Новосибирск", datetime.date(1959, 7, 28), 0.0, False),
    ("Кузнецова Мария Павловна", "Екатеринбург", datetime.date(1983, 1, 9), 43120.75, True),
    ("Смирнов Олег Викторович", "Казань", datetime.date(1971, 5, 30), 1999.99, True),
    ("Волкова Елена Игоревна", "Нижний Новгород", datetime.date(1990, 9, 17), 310.40, False),
    ("Соколов Дмитрий Юрьевич", "Самара", datetime.date(1964, 12, 1), 7600.00, True),
    ("Морозова Ольга Николаевна", "Ростов-на-Дону", datetime.date(1979, 4, 21), 125.10, True),
    ("Лебедев Сергей Андреевич", "Уфа", datetime.date(1986, 8, 5), 56000.00, True),
    ("Новикова Татьяна Ивановна", "Красноярск", datetime.date(1957, 2, 11), 4400.25, False),
    ("Фёдоров Алексей Михайлович", "Пермь", datetime.date(1993, 6, 19), 89.90, True),
    ("Козлова Ирина Владимировна", "Воронеж", datetime.date(1969, 10, 23), 12870.00, True),
]

here = os.path.dirname(os.path.abspath(__file__))
path = os.path.join(here, "clients.dbf")
if os.path.exists(path):
    os.remove(path)
table = dbf.Table(path, "NAME C(30); CITY C(20); BORN D; BALANCE N(12,2); ACTIVE L",
                  dbf_type="db3", codepage="cp1251")
table.open(dbf.READ_WRITE)
for row in ROWS:
    table.append(row)
table.close()
